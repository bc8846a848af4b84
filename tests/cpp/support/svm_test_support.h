// Helpers of the SVM core tests: building sparse vectors from literals,
// reading them back, scratch files, and a fixture that checks every test
// leaves no block of my_malloc alive.
#ifndef CORVANE_TESTS_SVM_TEST_SUPPORT_H
#define CORVANE_TESTS_SVM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "host_capture.h"
#include "svm/sparse_vector.h"
#include "svm/svm_common.h"

using entry_list = std::vector<std::pair<int32_t, float>>;

inline svector* make_vector(const entry_list& entries, double factor = 1.0) {
  std::vector<word> words;
  for (const auto& [feature, weight] : entries) words.push_back(word{feature, weight});
  words.push_back(word{0, 0});
  return create_svector(words.data(), nullptr, factor);
}

inline entry_list entries_of(const svector* v) {
  entry_list result;
  for (const word* w = v->entries; w->feature_number != 0; w++) {
    result.emplace_back(w->feature_number, w->weight);
  }
  return result;
}

// Fails the test when it leaves tracked blocks alive, then frees them.
class SvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svm_memory_release_all();
    host_capture::clear();
    verbosity = 0;
  }
  void TearDown() override {
    EXPECT_EQ(svm_memory_live_blocks(), 0u) << "blocks of my_malloc left alive";
    svm_memory_release_all();
    verbosity = 0;
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  // A scratch file holding `content` exactly; removed after the test.
  std::string write_file(const std::string& content) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const std::string path = scratch_path(std::to_string(files_.size()) + "_" + name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string scratch_path(const std::string& name) {
    // ctest runs each case in a process of its own, cases of one suite at once.
    std::string path = ::testing::TempDir() + "svm_test_" + std::to_string(::getpid()) + "_" + name;
    files_.push_back(path);
    return path;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
  }

 private:
  std::vector<std::string> files_;
};

// The message of the fatal error `body` raises, or "" when it raises none.
template <typename Body>
std::string fatal_message(Body body) {
  try {
    body();
  } catch (const host::FatalError& error) {
    return error.what();
  }
  return "";
}

#endif
