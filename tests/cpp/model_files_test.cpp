/*
 * Checks a model's arrays in memory and the text files written from them. The ModelState tests
 * build models with new_model or the copying constructor and look at sizes, defaults and release,
 * while the ModelFiles tests write into a directory of their own and compare either the reloaded
 * model or the exact bytes. Two layouts meet here: beta is indexed by term, then topic, but its
 * file has one line of logarithms per topic; eta is class-major, but its file also has one line
 * per topic. new_model has to size the arrays before a test fills them.
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corpus/corpus.h"
#include "corpus/document.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model_builders.h"

namespace {

// Keeps every byte, line ends included, so a missing or extra final newline fails a comparison. A
// file that cannot be opened reads as no text.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns a fatal error into its message so that tests can compare the text. Exceptions of other
// types are not caught and fail the test.
template <class Body>
std::string fatal_text(Body body) {
  try {
    body();
  } catch (const host::FatalError& error) {
    return error.what();
  }
  return "";
}

// An empty line still counts as an element, which the test of a model without classes relies on.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory per test, removed with its files afterwards.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "model_files_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and the final name is known only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes the whole directory, so tests need not track which files they wrote. The quotes keep a
  // temporary path with spaces in one argument.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST(ModelState, NewModelIsUniformWithZeroClassifier) {
  Corvane model;
  model.new_model(3, 4, 2, 2, 1.0);
  EXPECT_EQ(model.num_docs, 3);
  EXPECT_EQ(model.num_terms, 4);
  EXPECT_EQ(model.num_topics, 2);
  EXPECT_EQ(model.num_labels, 2);
  EXPECT_EQ(model.C, 1.0);
  ASSERT_EQ(model.beta.size(), 4u);
  // Each topic spreads its mass evenly over the four terms, 1/4 per entry.
  for (const auto& row : model.beta) EXPECT_EQ(row, std::vector<double>(2, 0.25));
  // mu has documents times classes entries, 3 * 2 = 6; eta has topics times classes, 2 * 2 = 4.
  EXPECT_EQ(model.mu, std::vector<double>(6, 0.0));
  EXPECT_EQ(model.eta, std::vector<double>(4, 0.0));
}

TEST(ModelState, DefaultsAndRelease) {
  Corvane model;
  EXPECT_EQ(model.rate_epsilon, 0.001);
  EXPECT_EQ(model.lambda, 1.0);
  EXPECT_EQ(model.gamma, 1.0);
  EXPECT_EQ(model.rho, 1.0);
  EXPECT_EQ(model.eta_offset, 0.0);
  EXPECT_TRUE(model.beta.empty());
  EXPECT_FALSE(model.dictionary_work);

  model.new_model(2, 5, 3, 4, 1.0);
  // The corpus has 7 terms and the model 5, so the sizes below show which of the two init_param
  // follows.
  const Corpus corpus = model_test::make_corpus({}, 7);
  model.init_param(&corpus);
  ASSERT_TRUE(model.dictionary_work);
  const DictionaryWorkspace& work = *model.dictionary_work;
  // 7 corpus terms by 3 topics.
  EXPECT_EQ(work.beta_flat.size(), 21u);
  EXPECT_EQ(work.beta_grad.size(), 21u);
  EXPECT_EQ(work.lbfgs_diag.size(), 21u);
  // One weight per topic and class plus one more: 3 * 4 + 1.
  EXPECT_EQ(model.svm_weights.size(), 13u);
  EXPECT_TRUE(work.lbfgs_solver);

  // Drops only the training workspaces: beta keeps its five rows until free_model.
  model.release_param();
  EXPECT_FALSE(model.dictionary_work);
  EXPECT_TRUE(model.svm_weights.empty());
  EXPECT_EQ(model.beta.size(), 5u);
  model.free_model();
  EXPECT_TRUE(model.beta.empty());
  EXPECT_TRUE(model.eta.empty());
  EXPECT_TRUE(model.mu.empty());
}

TEST(ModelState, CopyingConstructorCopiesEveryArray) {
  const int K = 2, L = 3, V = 2, D = 2;
  std::vector<double> row0 = {0.1, 0.7}, row1 = {0.9, 0.3};
  double* rows[] = {row0.data(), row1.data()};
  // mu is documents by classes and eta topics by classes, both 6 entries here; the opposite signs
  // would expose a mix-up of the two.
  std::vector<double> mu = {1, 2, 3, 4, 5, 6}, eta = {-1, -2, -3, -4, -5, -6};
  Corvane model(K, L, V, D, 360, 0.5, 0.25, 0.125, 16, 7.5, 0.75, 0.002, 42.0, rows, mu.data(),
                eta.data(), "/some/dir");
  row0[0] = 99;  // copies, not views
  mu[0] = 99;
  EXPECT_EQ(model.num_topics, K);
  EXPECT_EQ(model.num_labels, L);
  EXPECT_EQ(model.num_terms, V);
  EXPECT_EQ(model.num_docs, D);
  // Listed in the constructor's argument order. All nine values differ, so two swapped arguments
  // cannot go unnoticed.
  const double reals[] = {
      model.delta_ell, model.lambda,     model.rho,          model.gamma,        model.C,
      model.doc_loss,  model.eta_offset, model.rate_epsilon, model.svm_objective};
  const double expected[] = {360, 0.5, 0.25, 0.125, 16, 7.5, 0.75, 0.002, 42.0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(reals[i], expected[i]) << "real " << i;
  EXPECT_EQ(model.beta[0], (std::vector<double>{0.1, 0.7}));
  EXPECT_EQ(model.beta[1], (std::vector<double>{0.9, 0.3}));
  EXPECT_EQ(model.mu, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(model.eta, eta);
  EXPECT_EQ(model.model_dir, "/some/dir");
  // Construction does not allocate the training workspaces; init_param does.
  EXPECT_FALSE(model.dictionary_work);
}

// The corpora only claim a huge vocabulary through note_term and hold a single word, so the check
// has to work from the counts alone.
TEST(ModelState, TrainingSizesThatCannotFitFailBeforeAnyAllocation) {
  struct Case {
    int num_terms, K;
    const char* message_start;
  };
  // 2^20 terms by 2^11 topics is 2^31 entries, one more than a 32-bit signed length can hold. The
  // last case has 2000000000 entries, which is below that limit, so the memory estimate must
  // refuse it.
  const Case cases[] = {
      // Beyond the minimiser's 32-bit length (a saturated id counts here too).
      {INT_MAX, 1, "Out of memory! A dictionary of 2147483647 terms by 1 topics is too large."},
      {1 << 20, 1 << 11, "Out of memory! A dictionary of 1048576 terms by 2048 topics"},
      // Fits the length, but not any machine's memory (about 240 GB).
      {1000000000, 2, "Out of memory! Training 2 topics on 1000000000 terms needs "},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    corpus.docs.push_back(model_test::make_document({{0, 1}}));
    corpus.num_docs = 1;
    // The highest id sets the vocabulary size to id + 1.
    corpus.note_term(c.num_terms - 1);
    // Id 2147483647 would need a size of 2147483648, which overflows an int; the assertion below
    // shows that the count stays at INT_MAX instead.
    if (c.num_terms == INT_MAX) corpus.note_term(INT_MAX);
    ASSERT_EQ(corpus.num_terms, c.num_terms);
    Params params;
    params.ntopics = c.K;
    params.class_num = 1;
    const std::string message = fatal_text([&] { Corvane::check_training_size(&corpus, c.K, 1); });
    // A search that may only match at position 0 is a prefix test, so the rest of the message,
    // such as the amount of memory, is not pinned.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    if (c.num_terms == INT_MAX) {
      // Training checks first: nothing is allocated, no file is opened.
      Corvane model;
      EXPECT_EQ(fatal_text([&] { model.train("random", "/nonexistent", &corpus, &params); }),
                message);
    }
  }
  // The accepting side: 1000 terms by 100 topics is only 100000 entries.
  Corpus fits = model_test::make_corpus({model_test::make_document({{0, 1}})}, 1000);
  EXPECT_NO_THROW(Corvane::check_training_size(&fits, 100, 2));
}

TEST_F(ModelFiles, SaveAndLoadRoundTrip) {
  Corvane saved;
  const int K = 3, L = 2, V = 4, D = 5;
  saved.new_model(D, V, K, L, 16.0);
  saved.lambda = 0.1;
  saved.gamma = 0.1;
  saved.rho = 0.01;
  saved.rate_epsilon = 0.0012345678;
  saved.eta_offset = -0.1234567891;
  saved.delta_ell = 360;
  saved.svm_objective = 3.5;
  // One row per topic, each summing to 1. The 1e-30 entry checks that a tiny probability survives,
  // as the file stores its logarithm, about -69.08.
  const double columns[3][4] = {
      {0.1, 0.2, 0.3, 0.4}, {0.97, 0.01, 0.01, 0.01}, {1e-30, 0.5, 0.25, 0.25}};
  for (int k = 0; k < K; ++k)
    for (int v = 0; v < V; ++v) saved.beta[v][k] = columns[k][v];
  for (int i = 0; i < K * L; ++i) saved.eta[i] = 1.5 * i - 2.123456;
  for (size_t i = 0; i < saved.mu.size(); ++i) saved.mu[i] = 1.0 + i;
  saved.save_model(path("m"), 12.5);

  Corvane loaded;
  // Set before loading, to prove that load_model leaves alone the fields the files do not hold.
  loaded.delta_ell = 7;
  loaded.svm_objective = 8;
  loaded.load_model(path("m"));
  EXPECT_EQ(loaded.num_topics, K);
  EXPECT_EQ(loaded.num_labels, L);
  EXPECT_EQ(loaded.num_terms, V);
  EXPECT_EQ(loaded.num_docs, D);
  // Exact equality is possible because this value and the offset have ten decimals, as many as are
  // written.
  EXPECT_EQ(loaded.rate_epsilon, 0.0012345678);
  EXPECT_EQ(loaded.eta_offset, -0.1234567891);
  EXPECT_EQ(loaded.C, 16.0);
  // These three come back in float precision: 0.1f widened to double is not 0.1, so comparing with
  // the saved value would fail.
  EXPECT_EQ(loaded.lambda, static_cast<double>(0.1f));
  EXPECT_EQ(loaded.gamma, static_cast<double>(0.1f));
  EXPECT_EQ(loaded.rho, static_cast<double>(0.01f));
  // The dual variables are not saved; loading gives zeros for 5 documents by 2 classes.
  EXPECT_EQ(loaded.mu, std::vector<double>(D * L, 0.0));
  EXPECT_EQ(loaded.delta_ell, 7);  // not part of the files
  EXPECT_EQ(loaded.svm_objective, 8);
  for (int v = 0; v < V; ++v)
    for (int k = 0; k < K; ++k)
      EXPECT_NEAR(std::log(loaded.beta[v][k]), std::log(saved.beta[v][k]),
                  1e-7 * std::fabs(std::log(saved.beta[v][k])) + 1e-9)
          << v << "," << k;
  // Compared with a tolerance because the text keeps a limited number of decimals.
  for (int i = 0; i < K * L; ++i) EXPECT_NEAR(loaded.eta[i], saved.eta[i], 1e-6) << i;
}

TEST_F(ModelFiles, ExactLineShapes) {
  Corvane model;
  model.new_model(1, 4, 2, 3, 1.0);
  // With two topics the pairs are (0.5, 0), (-1, 0) and (2, 0.25), one per class; topic 1
  // therefore gets 0, 0, 0.25.
  model.eta = {0.5, 0, -1, 0, 2, 0.25};  // class-major: topic 0 gets 0.5, -1, 2
  model.eta_offset = 0.75;
  model.lambda = 0.5;
  model.gamma = 0.5;
  model.rho = 0.25;
  model.save_model(path("shape"), -1);

  // The first line is rate_epsilon, then one line per topic with ln(1/4) for each term. Every
  // number has a space before it, even the first.
  EXPECT_EQ(read_file(path("shape.beta")),
            "0.0010000000\n"
            " -1.3862943611 -1.3862943611 -1.3862943611 -1.3862943611\n"
            " -1.3862943611 -1.3862943611 -1.3862943611 -1.3862943611\n");
  // The offset comes first, and unlike the beta file these lines have no leading space.
  EXPECT_EQ(read_file(path("shape.eta")),
            "0.7500000000\n"
            "0.5000000000 -1.0000000000 2.0000000000\n"
            "0.0000000000 0.0000000000 0.2500000000\n");
  // Ends with the time passed to save_model, written as given even when it is -1.
  EXPECT_EQ(read_file(path("shape.other")),
            "num_topics 2\nnum_labels 3\nnum_terms 4\nnum_docs 1\nC 1.0000000000\n"
            "lambda 0.5000000000\ngamma 0.5000000000\nrho 0.2500000000\n"
            "training-time (cpu-sec) -1.0000000000\n");

  // Without classes every topic line of the classifier is empty.
  Corvane unlabelled;
  // Zero classes is a valid size: the offset line is followed by one empty line for each of the
  // two topics.
  unlabelled.new_model(1, 3, 2, 0, 1.0);
  unlabelled.save_model(path("empty"), 0);
  EXPECT_EQ(read_file(path("empty.eta")), "0.0000000000\n\n\n");
  const auto beta_lines = lines_of(path("empty.beta"));
  ASSERT_EQ(beta_lines.size(), 3u);
  EXPECT_EQ(beta_lines[1], " -1.0986122887 -1.0986122887 -1.0986122887");
}

TEST_F(ModelFiles, LoadFailsOnMissingOrShortFiles) {
  Corvane model;
  EXPECT_THROW(model.load_model(path("absent")), host::FatalError);

  Corvane saved;
  saved.new_model(1, 3, 2, 2, 1.0);
  // Writes a complete set of files first, so that the failures below come from what is overwritten
  // and not from a missing file.
  saved.save_model(path("short"), 0);
  // Two values where two topics by three terms need six. The temporary stream closes at the end of
  // the statement, so the text is on disk before the load.
  std::ofstream(path("short.beta")) << "0.001\n -1.0 -1.0\n";
  EXPECT_THROW(model.load_model(path("short")), host::FatalError);
  // A negative topic count must be refused as an error, not used as a size.
  std::ofstream(path("short.other")) << "num_topics -2\n";
  EXPECT_THROW(model.load_model(path("short")), host::FatalError);
}

TEST_F(ModelFiles, SaveFailsWhenTheFileCannotBeCreated) {
  Corvane model;
  model.new_model(1, 2, 2, 2, 1.0);
  // The directories above the file are not created for the caller.
  EXPECT_THROW(model.save_model(path("no/such/dir/m"), 0), host::FatalError);
}

TEST_F(ModelFiles, SaveThetaOneLinePerDocument) {
  struct Case {
    int K;
    std::vector<std::vector<double>> codes;
    std::string expected;
  };
  const Case cases[] = {
      {1, {{0.5}, {0.25}}, "0.5000000000\n0.2500000000\n"},
      {3,
       {{1, 2, 3}, {0, 0.125, 10}},
       "1.0000000000 2.0000000000 3.0000000000\n"
       "0.0000000000 0.1250000000 10.0000000000\n"},
      {2, {}, ""},
  };
  // Never sized by new_model: save_theta takes the number of rows and topics from its arguments.
  Corvane model;
  for (const Case& c : cases) {
    // The cases are const but save_theta wants writable pointers, so each round copies the codes;
    // the copy must outlive the row pointers.
    std::vector<std::vector<double>> codes = c.codes;
    std::vector<double*> rows;
    for (auto& row : codes) rows.push_back(row.data());
    // All cases share one path, so the last one, with no documents, also shows that an old file is
    // truncated.
    model.save_theta(path("t.theta"), rows.data(), static_cast<int>(rows.size()), c.K);
    EXPECT_EQ(read_file(path("t.theta")), c.expected) << "K = " << c.K;
  }
}

TEST_F(ModelFiles, WordAssignmentLine) {
  Corvane model;
  model.new_model(1, 13, 4, 1, 1.0);
  // Words 7 and 12 peak at topics 3 and 0; a tie goes to the first topic.
  const Document example = model_test::make_document({{7, 2}, {12, 1}});
  // Four occurrences of one term, yet its line starts with 001: repeats are not counted.
  const Document tie = model_test::make_document({{3, 4}});
  std::vector<std::vector<double>> codes = {{0.1, 0.2, 0.0, 0.9}, {0.8, 0.1, 0.1, 0.1}};
  std::vector<std::vector<double>> tie_codes = {{0, 0.5, 0.5, 0}};
  std::vector<double*> rows = {codes[0].data(), codes[1].data()};
  std::vector<double*> tie_rows = {tie_codes[0].data()};
  std::FILE* file = std::fopen(path("wa.dat").c_str(), "w");
  ASSERT_NE(file, nullptr);
  model.write_word_assignment(file, &example, rows.data());
  model.write_word_assignment(file, &tie, tie_rows.data());
  // Flushed: the lines are on disk before the stream is closed.
  EXPECT_EQ(read_file(path("wa.dat")), "002 0007:03 0012:00\n001 0003:01\n");
  std::fclose(file);
}

}  // namespace

// The writers format many numbers at once: their bytes must stay those of the
// printf formats they replaced, on values of every magnitude.
TEST_F(ModelFiles, WritersGiveThePrintfBytes) {
  const int K = 3, V = 400, D = 300;
  Corvane model;
  model.new_model(D, V, K, 2, 1.0);
  std::vector<std::vector<double>> codes(D, std::vector<double>(K));
  std::vector<double*> rows;
  unsigned state = 7;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. Dropping the
  // low 8 bits leaves 24, and dividing by 2^24 gives a value in [0, 1).
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>(state >> 8) / (1u << 24);
  };
  for (int v = 0; v < V; ++v) {
    // Spreads probabilities from 1e-9 up to 1, with every third term at 1e-30.
    for (int k = 0; k < K; ++k) model.beta[v][k] = v % 3 == 0 ? 1e-30 : std::pow(10.0, -9 * next());
  }
  for (int d = 0; d < D; ++d) {
    // Codes run from 1e-6 to just under 1e6, which changes the printed width; every fourth
    // document is all zeros.
    for (int k = 0; k < K; ++k) codes[d][k] = d % 4 == 0 ? 0.0 : std::pow(10.0, 12 * next() - 6);
    // Points into the inner vector, which is not resized afterwards, so the pointer stays valid
    // for both writers.
    rows.push_back(codes[d].data());
  }

  // The expected text is built number by number with the formats, topic by topic as in the file.
  std::string beta = host::format("%5.10f\n", model.rate_epsilon);
  for (int k = 0; k < K; ++k) {
    for (int v = 0; v < V; ++v) beta += host::format(" %5.10f", std::log(model.beta[v][k]));
    beta += "\n";
  }
  model.save_model(path("m"), -1);
  EXPECT_EQ(read_file(path("m.beta")), beta);

  std::string theta, examples;
  for (int d = 0; d < D; ++d) {
    // Topic count and label; the label must match the d % 2 given to the documents below.
    examples += host::format("%d %d", K, d % 2);
    for (int k = 0; k < K; ++k) {
      // The first number of a line has no space before it, unlike in the beta file.
      theta += host::format(k == 0 ? "%5.10f" : " %5.10f", codes[d][k]);
      examples += host::format(" %d:%.10f", k, codes[d][k]);
    }
    theta += "\n";
    examples += "\n";
  }
  model.save_theta(path("m.theta"), rows.data(), D, K);
  EXPECT_EQ(read_file(path("m.theta")), theta);

  std::vector<Document> docs;
  // Document d holds term d, which is why the vocabulary size is D.
  for (int d = 0; d < D; ++d) docs.push_back(model_test::make_document({{d, 1}}, d % 2));
  Corpus corpus = model_test::make_corpus(std::move(docs), D);
  model.outputLowDimData(path("m.txt"), &corpus, rows.data());
  EXPECT_EQ(read_file(path("m.txt")), examples);
}
