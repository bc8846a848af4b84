/*
 * Trains small models end to end and scores documents with hand-built ones, checking the files,
 * the in-memory results and the console text that come out. Training reports its progress and
 * results through a TrainingOutput; when a test passes none, the results land as files in the
 * directory given to train. Prediction needs no training run: the model is constructed from
 * explicit topics and class weights, and predictTest writes its answers into the corpus. The
 * random generator, the captured console and the interrupt countdown are shared by the whole
 * process, so tests that depend on them set them first, and the interrupt test switches its
 * countdown off again.
 */
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "host_capture.h"
#include "model/corvane.h"
#include "model/training_output.h"
#include "model_builders.h"
#include "numeric/c_rand.h"

using model_test::make_corpus;
using model_test::make_document;

namespace {

// Pairs are term and count, over five terms. The last document is empty, so the tests that use
// this corpus also cover a document without words.
Corpus small_corpus() {
  return make_corpus({make_document({{0, 3}, {1, 1}}, 0), make_document({{2, 2}, {3, 4}}, 1),
                      make_document({{0, 1}, {3, 1}, {4, 2}}, 0), make_document({}, 1)},
                     5);
}

// A limit of N allows N + 1 iterations. A negative em_convergence is never met, so such a run goes
// to its limit and its length is known beforehand.
Params settings(int em_max_iter, float em_convergence = 1e-4f) {
  Params p;
  p.ntopics = 2;
  p.class_num = 2;
  p.initial_c = 1;
  p.lambda = 0.1f;
  p.rho = 0.01f;
  p.var_max_iter = 5;
  p.var_convergence = 1e-4f;
  p.em_max_iter = em_max_iter;
  p.em_convergence = em_convergence;
  p.svm_alg_type = 2;
  return p;
}

// The newline that ends the last line adds no extra entry, so the size is the number of lines
// written. A missing file gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int tabs(const std::string& line) {
  return static_cast<int>(std::count(line.begin(), line.end(), '\t'));
}

// A directory that cannot be opened gives an empty list. The names are sorted because readdir
// promises no order.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  for (dirent* entry; listing != nullptr && (entry = readdir(listing)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (listing != nullptr) closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Hands every call to the files and to memory, so one training shows both.
class BothOutputs : public TrainingOutput {
 public:
  // The false turns off the console echo, which the memory test turns on with true and then reads
  // back.
  explicit BothOutputs(const std::string& dir) : files(dir), memory(false) {}
  void trace(const TraceValues& v) override {
    files.trace(v);
    memory.trace(v);
  }
  void checkpoint(Corvane& m, int number, const double* const* theta, int D) override {
    files.checkpoint(m, number, theta, D);
    memory.checkpoint(m, number, theta, D);
  }
  void final_model(Corvane& m, double time) override {
    files.final_model(m, time);
    memory.final_model(m, time);
  }
  void start_word_assignments(int D) override {
    files.start_word_assignments(D);
    memory.start_word_assignments(D);
  }
  void word_assignment(Corvane& m, const Document& doc, double* const* s) override {
    files.word_assignment(m, doc, s);
    memory.word_assignment(m, doc, s);
  }
  void end_word_assignments() override {
    files.end_word_assignments();
    memory.end_word_assignments();
  }
  void final_codes(Corvane& m, const double* const* theta, int D) override {
    files.final_codes(m, theta, D);
    memory.final_codes(m, theta, D);
  }
  TrainingFiles files;
  TrainingMemory memory;
};

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    // Training from "random" draws its starting point from this generator, so a fixed seed gives
    // each test the same start whichever tests ran before it.
    c_srand(11);
    host_capture::clear();
    dir_ = std::make_unique<ScratchDirectory>(testing::TempDir() + "driver");
  }
  std::string file(const std::string& name) const { return dir_->path() + "/" + name; }
  std::unique_ptr<ScratchDirectory> dir_;
};

}  // namespace

TEST_F(Driver, IterationCountsFollowTheLimitAndTheThreeIterationFloor) {
  struct Case {
    int em_max_iter;
    float em_convergence;
    int expected;
  };
  // A convergence threshold of 10 stops the loop as soon as the floor allows.
  for (const Case& c :
       {Case{0, 1e-4f, 1}, Case{1, 1e-4f, 2}, Case{5, 10.0f, 3}, Case{4, -1.0f, 5}}) {
    // Training writes into the documents, for example pred_label, so each case needs a corpus of
    // its own.
    Corpus corpus = small_corpus();
    Params params = settings(c.em_max_iter, c.em_convergence);
    Corvane model;
    EXPECT_EQ(model.train("random", dir_->path(), &corpus, &params), c.expected) << c.em_max_iter;
    // The directory is shared by the cases, so this also shows that a run replaces the trace:
    // appending would leave three lines after the second case, not two.
    EXPECT_EQ(lines_of(file("lhood.dat")).size(), static_cast<size_t>(c.expected));
  }
}

TEST_F(Driver, WritesTraceFinalModelAssignmentsAndCodes) {
  Corpus corpus = small_corpus();
  Params params = settings(2);
  Corvane model;
  model.train("random", dir_->path(), &corpus, &params);

  // Two tabs mean three fields: objective, change and loss. Supervised training writes a fourth.
  for (const std::string& line : lines_of(file("lhood.dat"))) EXPECT_EQ(tabs(line), 2) << line;
  for (const char* name : {"final.beta", "final.eta", "final.other"}) {
    EXPECT_EQ(file_exist(file(name)), 1) << name;
  }
  const std::vector<std::string> assignments = lines_of(file("word-assignments.dat"));
  ASSERT_EQ(assignments.size(), 4u);
  // The leading number counts distinct terms, not occurrences: this document has counts 1, 1 and 2
  // and still shows 003. The empty document is the bare number with no trailing space.
  EXPECT_EQ(assignments[2].substr(0, 4), "003 ");
  EXPECT_EQ(assignments[3], "000");
  const std::vector<std::string> theta = lines_of(file("train.theta"));
  ASSERT_EQ(theta.size(), 4u);
  for (const std::string& line : theta) EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1);
  EXPECT_EQ(file_exist(file("201.beta")), 0);

  // The model carries the settings: gamma follows lambda.
  EXPECT_EQ(model.gamma, static_cast<double>(0.1f));
  EXPECT_EQ(model.lambda, static_cast<double>(0.1f));
  EXPECT_EQ(model.num_docs, 4);
  // A topic is a column of beta, indexed term first, and its weights over the five terms must sum
  // to one.
  for (int k = 0; k < 2; ++k) {
    double column = 0;
    for (int v = 0; v < 5; ++v) column += model.beta[v][k];
    EXPECT_NEAR(column, 1.0, 1e-9);
  }
  // Without a classifier every document predicts class 0 (all scores tie).
  for (const Document& doc : corpus.docs) EXPECT_EQ(doc.pred_label, 0);
}

TEST_F(Driver, CheckpointsAfterIteration200) {
  Corpus corpus = make_corpus({make_document({{0, 1}, {1, 2}})}, 2);
  Params params = settings(200, -1.0f);
  // A limit of 0 still makes one minimiser call per dictionary step, so the 201 iterations stay
  // quick without skipping any part of the loop.
  params.var_max_iter = 0;
  Corvane model;
  EXPECT_EQ(model.train("random", dir_->path(), &corpus, &params), 201);
  for (const char* name : {"201.beta", "201.eta", "201.other", "201.theta"}) {
    EXPECT_EQ(file_exist(file(name)), 1) << name;
  }
  // The neighbouring numbers must be absent, which catches a checkpoint taken one iteration early
  // or late.
  EXPECT_EQ(file_exist(file("200.beta")), 0);
  EXPECT_EQ(file_exist(file("202.beta")), 0);
}

TEST_F(Driver, MemoryHoldsWhatTheFilesHold) {
  // Both modes are needed because the supervised trace line has an extra leading field, the
  // objective without the SVM part.
  for (const int supervised : {0, 1}) {
    Corpus corpus = small_corpus();
    Params params = settings(3, -1.0f);
    params.supervised = supervised;
    Corvane model;
    BothOutputs both(dir_->path());
    EXPECT_EQ(model.train("random", dir_->path(), &corpus, &params, nullptr, &both), 4);
    const TrainingMemory& memory = both.memory;

    const std::vector<std::string> trace = lines_of(file("lhood.dat"));
    ASSERT_EQ(memory.trace_lines.size(), trace.size());
    for (size_t i = 0; i < trace.size(); ++i) {
      const TraceValues& v = memory.trace_lines[i];
      EXPECT_EQ(v.supervised, supervised == 1);
      // The stored doubles go through the same formats as the file, so the two are compared to the
      // printed digits, not to full precision.
      const std::string line =
          supervised ? host::format("%10.10f\t%10.10f\t%5.5e\t%.5f", v.objective_less_svm,
                                    v.objective, v.change, v.loss)
                     : host::format("%10.10f\t%5.5e\t%.5f", v.objective, v.change, v.loss);
      EXPECT_EQ(line, trace[i]) << supervised;
    }

    const std::vector<std::string> theta = lines_of(file("train.theta"));
    ASSERT_EQ(memory.num_docs, 4);
    ASSERT_EQ(memory.num_topics, 2);
    for (int d = 0; d < 4; ++d) {
      // The codes are one flat array, document by document: topic k of document d is at 2 * d + k,
      // so document 3 takes entries 6 and 7.
      EXPECT_EQ(host::format("%5.10f %5.10f", memory.codes[2 * d], memory.codes[2 * d + 1]),
                theta[d]);
    }

    const std::vector<std::string> assignments = lines_of(file("word-assignments.dat"));
    ASSERT_EQ(memory.word_topics.size(), 4u);
    for (int d = 0; d < 4; ++d) {
      const Document& doc = corpus.docs[d];
      std::string line = host::format("%03d", doc.length);
      // There is one topic for each distinct term, in the order of doc.words, whatever its count.
      // The empty document must still have its own, empty, entry.
      ASSERT_EQ(memory.word_topics[d].size(), static_cast<size_t>(doc.length));
      for (int j = 0; j < doc.length; ++j) {
        line += host::format(" %04d:%02d", doc.words[j], memory.word_topics[d][j]);
      }
      EXPECT_EQ(line, assignments[d]);
    }
  }
}

TEST_F(Driver, MemoryOutputLeavesNoFile) {
  struct Case {
    int supervised;
    int em_max_iter;  // 200 passes the first checkpoint
  };
  // The long run passes the point where a checkpoint would be written, and the supervised one
  // takes the classifier's path; neither may leave anything in the directory.
  for (const Case& c : {Case{0, 200}, Case{1, 3}}) {
    ScratchDirectory dir(testing::TempDir() + "memory");
    Corpus corpus =
        c.em_max_iter > 3 ? make_corpus({make_document({{0, 1}, {1, 2}}, 1)}, 2) : small_corpus();
    Params params = settings(c.em_max_iter, -1.0f);
    params.supervised = c.supervised;
    if (c.em_max_iter > 3) params.var_max_iter = 0;
    Corvane model;
    // The console text builds up across runs, and the checks below count its lines and look at its
    // very start, so each case begins with an empty capture.
    host_capture::clear();
    // The second argument is the most iterations the run can make, one above the limit; the echo
    // prints it after "of".
    TrainingMemory memory(true, c.em_max_iter + 1);
    const int iterations = model.train("random", dir.path(), &corpus, &params, nullptr, &memory);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(static_cast<int>(memory.trace_lines.size()), iterations);
    // The echo: one line per iteration, numbered from 1 of the most there can be;
    // the first has no change to show, the last no time left to estimate.
    const std::string& console = host_capture::console();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), iterations);
    const int most = c.em_max_iter + 1;
    const int width = static_cast<int>(std::to_string(most).size());
    // The number is padded to the width of the largest one: "iteration   1 of 201" for the long
    // run, "iteration 1 of 4" for the short one. Position 0 means nothing is printed before it.
    EXPECT_EQ(console.find(host::format("iteration %*d of %d  objective ", width, 1, most)), 0u);
    EXPECT_NE(console.find("  change         -  "), std::string::npos);
    const size_t last =
        console.find(host::format("\niteration %d of %d  objective ", iterations, most));
    EXPECT_NE(last, std::string::npos);
    // Both runs go to their limit, so iterations equals most and the last line must lack the time
    // estimate. The search starts at that line because earlier ones may carry it.
    EXPECT_EQ(console.find("left)", last) != std::string::npos, iterations < most);
  }
}

TEST_F(Driver, StopsAtAnInterruptCheck) {
  Corpus corpus = small_corpus();
  // Without the interrupt this run would make 51 iterations, so a short trace can only come from
  // stopping early.
  Params params = settings(50, -1.0f);
  Corvane model;
  // Every outer iteration checks at least once (dictionary learning checks too),
  // so the third check passed ends training within its first three iterations.
  host_capture::interrupt_after(3);
  EXPECT_THROW(model.train("random", dir_->path(), &corpus, &params), host::Interrupted);
  EXPECT_LT(lines_of(file("lhood.dat")).size(), 3u);
  // The countdown outlives the test; a negative value switches it off, so that later tests are not
  // interrupted.
  host_capture::interrupt_after(-1);
}

TEST(Prediction, ScoresAreRepeatableAndUnseenTermsCountAsTheLastTerm) {
  // Two topics over three terms, two classes that weigh the topics oppositely.
  const std::vector<std::vector<double>> rows = {{0.7, 0.1}, {0.2, 0.1}, {0.1, 0.8}};
  const double* row_pointers[] = {rows[0].data(), rows[1].data(), rows[2].data()};
  // Class 0 scores theta_0 - theta_1 - 0.25 and class 1 scores theta_1 - theta_0 - 0.25, so the
  // topic that dominates a document decides its label.
  const std::vector<double> eta = {1.0, -1.0, -1.0, 1.0};
  const std::vector<double> mu(2 * 1, 0.0);
  Corvane model(2, 2, 3, 1, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.25, 0.001, 0.0, row_pointers,
                mu.data(), eta.data(), "");
  Params params = settings(0);

  // predictTest writes scores, labels and even term ids into the corpus, so every call builds a
  // new one and returns it for inspection. The model is shared, which lets a second call reveal
  // anything the first left behind in it.
  auto score = [&](std::vector<Document> docs, int num_terms) {
    Corpus corpus = make_corpus(std::move(docs), num_terms);
    model.predictTest(&corpus, &params);
    return corpus;
  };
  const Corpus first =
      score({make_document({{0, 5}}), make_document({{2, 5}}), make_document({})}, 3);
  const Corpus again =
      score({make_document({{0, 5}}), make_document({{2, 5}}), make_document({})}, 3);
  for (int d = 0; d < 3; ++d) {
    ASSERT_EQ(first.docs[d].class_scores.size(), 2u);
    EXPECT_EQ(first.docs[d].class_scores, again.docs[d].class_scores);
    EXPECT_EQ(first.docs[d].likelihood, again.docs[d].likelihood);
  }
  // Term 0 weighs 0.7 in topic 0 against 0.1 in topic 1, and term 2 the reverse, 0.1 against 0.8,
  // so five occurrences pull the two documents to opposite classes.
  EXPECT_EQ(first.docs[0].pred_label, 0);
  EXPECT_EQ(first.docs[1].pred_label, 1);
  // An empty document has the zero code: both scores are -eta_offset, class 0 wins the tie.
  EXPECT_EQ(first.docs[2].class_scores, (std::vector<double>{-0.25, -0.25}));
  EXPECT_EQ(first.docs[2].pred_label, 0);

  const Corpus unseen = score({make_document({{0, 1}, {57, 4}})}, 58);
  const Corpus last = score({make_document({{0, 1}, {2, 4}})}, 3);
  // Term 57 is beyond the model's three terms and is rewritten in the corpus itself to the last
  // one, 2. The scores must then equal those of a document that used term 2 from the start.
  EXPECT_EQ(unseen.docs[0].words, (std::vector<int>{0, 2}));
  EXPECT_EQ(unseen.docs[0].class_scores, last.docs[0].class_scores);

  const Corpus none = score({}, 0);
  EXPECT_EQ(none.num_docs, 0);
}

TEST(Prediction, AHugeTermIdSizesNothingByTheCorpusVocabulary) {
  const std::vector<std::vector<double>> rows = {{0.7, 0.1}, {0.2, 0.1}, {0.1, 0.8}};
  const double* row_pointers[] = {rows[0].data(), rows[1].data(), rows[2].data()};
  const std::vector<double> eta = {1.0, -1.0, -1.0, 1.0};
  Corvane model(2, 2, 3, 1, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.25, 0.001, 0.0, row_pointers, nullptr,
                eta.data(), "");
  const Params params = settings(0);
  Corpus huge = make_corpus({make_document({{0, 1}, {10000000, 4}})}, 10000001);
  model.predictTest(&huge, &params);
  // Work arrays as for the model's own three terms, not for ten million.
  ASSERT_TRUE(model.dictionary_work);
  const DictionaryWorkspace& dictionary = *model.dictionary_work;
  // A column runs over the terms of one topic, so it needs at most three entries; the flat arrays
  // checked next hold 2 topics times 3 terms, which is 6.
  for (const auto& column : dictionary.columns) EXPECT_LE(column.size(), 3u);
  for (const auto* work : {&dictionary.beta_flat, &dictionary.beta_grad, &dictionary.lbfgs_diag}) {
    EXPECT_EQ(work->size(), 6u);
  }
  Corpus last = make_corpus({make_document({{0, 1}, {2, 4}})}, 3);
  model.predictTest(&last, &params);
  EXPECT_EQ(huge.docs[0].class_scores, last.docs[0].class_scores);
}

TEST(Prediction, DualCouplingSkipsDocumentsBeyondTheTrainingSet) {
  const std::vector<std::vector<double>> rows = {{0.5, 0.5}, {0.5, 0.5}};
  const double* row_pointers[] = {rows[0].data(), rows[1].data()};
  const std::vector<double> eta = {1.0, 0.0, 0.0, 1.0};
  // One value per class for the single training document: 0 for class 0 and 5 for class 1. Only a
  // document at index 0 has a row here.
  const std::vector<double> mu = {0.0, 5.0};  // one training document
  Corvane model(2, 2, 2, 1, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0, row_pointers, mu.data(),
                eta.data(), "");
  Params params = settings(0);
  params.supervised = 1;
  // The dual values take part when the model is supervised and the primal form is off, so both
  // settings are needed for the shift.
  params.primal_svm = 0;
  // The two documents are identical in words and label, so a difference in their scores must come
  // from their position in the corpus.
  Corpus corpus = make_corpus({make_document({{0, 2}}, 0), make_document({{0, 2}}, 0)}, 2);
  model.predictTest(&corpus, &params);
  // Document 0 is shifted towards its class; document 1 has no dual row and is not.
  EXPECT_NE(corpus.docs[0].class_scores, corpus.docs[1].class_scores);
  // Unsupervised scoring has no coupling at all, so it gives the scores that document 1 must match
  // exactly.
  params.supervised = 0;
  Corpus plain = make_corpus({make_document({{0, 2}}, 0)}, 2);
  model.predictTest(&plain, &params);
  EXPECT_EQ(corpus.docs[1].class_scores, plain.docs[0].class_scores);
}
