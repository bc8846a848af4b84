/*
 * Checks that a scratch directory name is built from the numbers passed in, with the float cut to
 * an integer, and that each ScratchDirectory creates a directory of its own, removes it with its
 * files at scope end, and throws host::FatalError when the parent is missing.
 */
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/host_io.h"
#include "host/scratch_dir.h"

TEST(ScratchDir, BaseNameTruncatesCTowardZero) {
  EXPECT_EQ(scratch_base_name("/tmp", 20, 16.0f, 5, 1), "/tmp/s20_c16_f5_s1");
  EXPECT_EQ(scratch_base_name("/p", 3, 0.9f, 0, 0), "/p/s3_c0_f0_s0");
  // The cut goes toward zero: -2.5 gives c-2, where rounding down would give c-3.
  EXPECT_EQ(scratch_base_name("/p", 3, -2.5f, 2, 0), "/p/s3_c-2_f2_s0");
}

TEST(ScratchDir, CreatedUniqueAndRemovedWithItsFiles) {
  const std::string base = testing::TempDir() + "s2_c1_f1_s0";
  std::string first, second;
  {
    // Both objects get the same base while both are alive, so only the six-character suffix can
    // keep their paths apart.
    ScratchDirectory a(base), b(base);
    first = a.path();
    second = b.path();
    EXPECT_TRUE(std::regex_match(first, std::regex(".*/s2_c1_f1_s0_tmp[A-Za-z0-9]{6}")));
    EXPECT_NE(first, second);
    std::ofstream(first + "/lhood.dat") << "1\n";
    std::ofstream(first + "/final.beta") << "1\n";
    EXPECT_EQ(file_exist(first), 1);
  }
  EXPECT_EQ(file_exist(first), 0);
  EXPECT_EQ(file_exist(second), 0);
  EXPECT_EQ(removeDirectory(first), 0);  // cannot be listed: nothing to do
}

TEST(ScratchDir, MissingParentIsFatalWithTheFullName) {
  const std::string base = testing::TempDir() + "no-such-parent/s1_c0_f0_s0";
  try {
    ScratchDirectory dir(base);
    FAIL() << "created " << dir.path();
  } catch (const host::FatalError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(std::regex_match(
        message, std::regex("Problem creating directory " + base + "_tmp[A-Za-z0-9]{6} \n")))
        << message;
  }
}
