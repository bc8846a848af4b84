// Every writer of the system reports a write that did not reach the disk as a
// fatal error naming the file; /dev/full refuses every byte with ENOSPC.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/model_file_io.h"
#include "svm/model_files.h"
#include "svm/svm_common.h"
#include "svm/text_file.h"

namespace {

std::string fatal_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const host::FatalError& error) {
    return error.what();
  }
  return "";
}

class FileWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string pattern = ::testing::TempDir() + "file_writes_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    svm_memory_release_all();
  }

 public:
  // A path in the scratch directory whose writes all fail.
  std::string full(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(symlink("/dev/full", path.c_str()), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(FileWrites, EveryWriterNamesTheFileThatFailed) {
  Corvane model;
  model.new_model(2, 3, 2, 2, 1.0);
  const double* theta[] = {model.beta[0].data(), model.beta[1].data()};
  struct Case {
    const char* name;
    std::function<void(FileWrites&, std::string& path)> run;  // path: the file that must fail
  };
  const std::vector<Case> cases = {
      {"small write, failing at the close",
       [](FileWrites& t, std::string& path) {
         path = t.full("small");
         File file = open_file(path, "w");
         std::fprintf(file.get(), "%d\n", 1);
         file.close();
       }},
      {"large write, failing on the way",
       [](FileWrites& t, std::string& path) {
         path = t.full("large");
         File file = open_file(path, "w");
         for (int i = 0; i < 100000; ++i) std::fprintf(file.get(), "%d\n", i);
         file.close();
       }},
      {"model files",
       [&model](FileWrites& t, std::string& path) {
         const std::string prefix = t.dir_ + "/m";
         path = t.full("m.eta");
         model.save_model(prefix, 0);
       }},
      {"document codes",
       [&model, &theta](FileWrites& t, std::string& path) {
         path = t.full("codes.theta");
         model.save_theta(path, theta, 2, 2);
       }},
      {"settings",
       [](FileWrites& t, std::string& path) {
         path = t.full("settings.txt");
         Params().save_settings(path);
       }},
      {"svm model",
       [](FileWrites& t, std::string& path) {
         path = t.full("svm.model");
         ::model empty{};
         empty.sv_count = 1;
         write_model(path, &empty);
       }},
      {"alphas",
       [](FileWrites& t, std::string& path) {
         path = t.full("alphas");
         double alpha[] = {0.5, 1.5};
         int32_t labels[] = {1, -1};
         write_alphas(path, alpha, labels, 2);
       }},
  };
  for (const Case& c : cases) {
    std::string path;
    const std::string message = fatal_text([&] { c.run(*this, path); });
    EXPECT_EQ(message, "Cannot write file " + path + ".") << c.name;
  }
}

TEST_F(FileWrites, AFileThatWasWrittenClosesQuietly) {
  const std::string path = dir_ + "/fine";
  File file = open_file(path, "w");
  std::fprintf(file.get(), "fine\n");
  EXPECT_NO_THROW(file.close());
  EXPECT_FALSE(file);
  EXPECT_NO_THROW(file.close());  // a second close does nothing
}

}  // namespace
