// Every writer of the system reports a write that did not reach the disk as a
// fatal error naming the file; /dev/full refuses every byte with ENOSPC.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host/file.h"
#include "host/host_io.h"
#include "model_builders.h"
#include "model/corvane.h"
#include "svm/model_files.h"
#include "svm/svm_common.h"

namespace {

// One unsupervised outer iteration over a tiny corpus, into `dir`.
void train_into(const std::string& dir) {
  Corpus corpus = model_test::make_corpus(
      {model_test::make_document({{0, 3}, {1, 1}}), model_test::make_document({{1, 2}, {2, 4}})},
      3);
  Params params;
  params.ntopics = 2;
  params.class_num = 2;
  params.initial_c = 1;  // the classifier trains after the loop
  params.em_max_iter = 0;
  params.var_max_iter = 2;
  Corvane model;
  model.train("random", dir, &corpus, &params);
}

// Gives the message of a FatalError, or an empty string if the body returns normally, so a writer
// that hides its failure also fails the comparison. Other exception types pass through.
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
    // A skip here leaves out the test body but TearDown still runs, which is why that checks for
    // an empty dir_.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // mkdtemp overwrites the X characters in place, so it needs a writable string; dir_ is set
    // only once the directory exists.
    std::string pattern = ::testing::TempDir() + "file_writes_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rm removes the symbolic links themselves and does not follow them to /dev/full.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    // A fatal error leaves a writer by exception, past any frees further down, so the allocator's
    // remaining blocks are dropped here.
    svm_memory_release_all();
  }

 public:
  // A path in the scratch directory whose writes all fail.
  std::string full(const std::string& name) {
    // Opening through the link succeeds and only the writing fails. symlink refuses an existing
    // name, so a test can use each name once.
    const std::string path = dir_ + "/" + name;
    EXPECT_EQ(symlink("/dev/full", path.c_str()), 0);
    return path;
  }
  // A fresh directory in the scratch directory, for a training run of its own.
  std::string subdir(const std::string& name) {
    // Returns the bare name, not the path, so that the result can be joined into an argument for
    // full(), which adds dir_ itself.
    EXPECT_EQ(mkdir((dir_ + "/" + name).c_str(), 0700), 0);
    return name;
  }
  // Public because the case lambdas reach it through a FileWrites reference, which protected
  // access would not allow from the derived test class.
  std::string dir_;
};

TEST_F(FileWrites, EveryWriterNamesTheFileThatFailed) {
  Corvane model;
  model.new_model(2, 3, 2, 2, 1.0);
  // Rows of the model serve as document codes; their values do not matter, since the file must
  // fail whatever is written.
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
         // So short a line stays in the stdio buffer, so the error first shows when close flushes
         // it.
         std::fprintf(file.get(), "%d\n", 1);
         file.close();
       }},
      {"large write, failing on the way",
       [](FileWrites& t, std::string& path) {
         path = t.full("large");
         File file = open_file(path, "w");
         // About 589,000 bytes, far more than the stdio buffer, so writes already fail inside the
         // loop; close must still report it.
         for (int i = 0; i < 100000; ++i) std::fprintf(file.get(), "%d\n", i);
         file.close();
       }},
      {"model files",
       [&model](FileWrites& t, std::string& path) {
         const std::string prefix = t.dir_ + "/m";
         // Only the eta file is linked to the full device, so the message must name that file and
         // not the prefix.
         path = t.full("m.eta");
         model.save_model(prefix, 0);
       }},
      {"document codes",
       [&model, &theta](FileWrites& t, std::string& path) {
         path = t.full("codes.theta");
         model.save_theta(path, theta, 2, 2);
       }},
      {"likelihood trace",
       [](FileWrites& t, std::string& path) {
         path = t.full(t.subdir("trace") + "/lhood.dat");
         train_into(t.dir_ + "/trace");
       }},
      {"word assignments",
       [](FileWrites& t, std::string& path) {
         path = t.full(t.subdir("assignments") + "/word-assignments.dat");
         train_into(t.dir_ + "/assignments");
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
    // The lambda sets path before it writes, so after the throw path holds the name the message
    // must contain.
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

TEST_F(FileWrites, ResetAndTheDestructorCloseWithoutACheck) {
  File reset = open_file(full("reset"), "w");
  // Enough output for the stream to have failed before the reset, which must still not throw; a
  // destructor that threw would end the program.
  for (int i = 0; i < 100000; ++i) std::fprintf(reset.get(), "%d\n", i);
  EXPECT_NO_THROW(reset.reset());
  EXPECT_FALSE(reset);
  EXPECT_NO_THROW({
    File dropped = open_file(full("dropped"), "w");
    std::fprintf(dropped.get(), "%d\n", 1);
  });
}

TEST(FileOpen, AFileThatCannotBeOpenedIsFatalWithTheCallersMessage) {
  const std::string missing = "/nonexistent/dir/file";
  // Without a third argument the message is built from the path; with one, the caller's text
  // replaces it entirely. try_open_file returns an empty File instead of throwing.
  EXPECT_EQ(fatal_text([&] { open_file(missing, "r"); }),
            "file " + missing + " could not be opened");
  EXPECT_EQ(fatal_text([&] { open_file(missing, "w", "modelfile could not be opened"); }),
            "modelfile could not be opened");
  EXPECT_FALSE(try_open_file(missing, "r"));
}

}  // namespace
