// The evaluation form of prediction and its files.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "model_builders.h"

using model_test::make_corpus;
using model_test::make_document;

namespace {

// Gives an empty vector when the file cannot be opened, so a test that must tell a missing file
// from a short one has to check the size before it indexes. The line ends are dropped.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fakes a document that has already been coded: it has no words, and total is set by hand, so a
// length of 3 or 0 needs no word list behind it.
Document scored(int label, int pred, double likelihood, int total) {
  Document doc = make_document({}, label);
  doc.pred_label = pred;
  doc.likelihood = likelihood;
  doc.total = total;
  return doc;
}

// Used both to check that nothing was written and to block one file at a time. The last name holds
// k2 because the fixture's model has two topics; the two must change together.
const char* const kEvaluationFiles[] = {"evl-slda-obj.dat",    "evl-theta.dat",
                                        "evl-avgTheta.dat",    "evl-avgWrdCode.dat",
                                        "evl-performance.dat", "ftest_k2_rho1_gamma1.txt"};

class Evaluation : public testing::Test {
 protected:
  // Saves a small trained model as "final" in the directory that the tests hand to sparse_coding,
  // whose own model object is default-constructed and takes its weights from there.
  void SetUp() override {
    dir_ = std::make_unique<ScratchDirectory>(testing::TempDir() + "evaluation");
    // Two topics over three terms; class 0 likes topic 0, class 1 topic 1, class 2 neither.
    const std::vector<std::vector<double>> rows = {{0.7, 0.1}, {0.2, 0.1}, {0.1, 0.8}};
    // One pointer per term, each row holding its two topic values; down the terms each topic sums
    // to 1. The rows must outlive the constructor call below, which copies them.
    const double* row_pointers[] = {rows[0].data(), rows[1].data(), rows[2].data()};
    // Class-major: class c, topic k sits at 2c + k. Codes are not negative, so the -5 pair of
    // class 2 can never beat another class.
    const std::vector<double> eta = {1.0, -1.0, -1.0, 1.0, -5.0, -5.0};
    // After the four sizes come delta_ell, lambda, rho, gamma, C, doc_loss, eta_offset,
    // rate_epsilon and svm_objective; the null stands in the place of mu.
    Corvane trained(2, 3, 3, 2, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0, row_pointers,
                    nullptr, eta.data(), "");
    trained.save_model(file("final"), 1.0);
    params_.ntopics = 2;
    params_.class_num = 3;
    params_.lambda = 0.1f;
    params_.rho = 0.01f;
    params_.var_max_iter = 5;
    params_.var_convergence = 1e-4f;
  }
  std::string file(const std::string& name) const { return dir_->path() + "/" + name; }
  std::unique_ptr<ScratchDirectory> dir_;
  Params params_;
};

}  // namespace

TEST(SavePrediction, AccuracyBothPerWordLikelihoodsAndOneLinePerDocument) {
  ScratchDirectory dir(testing::TempDir() + "prediction");
  const std::string path = dir.path() + "/performance.dat";
  Corvane model;
  // Documents of 1 and 3 words with objectives 2 and 3.
  Corpus corpus = make_corpus(
      {scored(0, 0, 2.0, 1), scored(1, 1, 3.0, 3), scored(1, 2, 2.0, 1), scored(2, 2, 3.0, 3)}, 1);
  // Three of four predictions match: 0.75. The first likelihood divides the sums, (2+3+2+3) /
  // (1+3+1+3) = 1.25; the second averages the ratios per document, (2+1+2+1) / 4 = 1.5. Each
  // document line is prediction, then label.
  EXPECT_EQ(model.save_prediction(path, &corpus), 0.75);
  EXPECT_EQ(lines_of(path),
            (std::vector<std::string>{"accuracy: 0.7500000000", "perword likelihood1: 1.2500000000",
                                      "perword likelihood2: 1.5000000000", "0\t0", "1\t1", "2\t1",
                                      "2\t2"}));

  // An empty document counts for accuracy but not for the per-document mean.
  corpus.docs.push_back(scored(0, 1, 0.5, 0));
  // Appending to docs does not change num_docs, so it is raised by hand. Accuracy becomes 3/5 and
  // the first likelihood 10.5/8 = 1.3125, while the second still divides by the four documents
  // that have words.
  corpus.num_docs = 5;
  model.save_prediction(path, &corpus);
  const std::vector<std::string> lines = lines_of(path);
  EXPECT_EQ(lines[0], "accuracy: 0.6000000000");
  EXPECT_EQ(lines[1], "perword likelihood1: 1.3125000000");
  EXPECT_EQ(lines[2], "perword likelihood2: 1.5000000000");

  Corpus empty = make_corpus({}, 1);
  // No documents makes the accuracy 0 / 0, which is returned as NaN rather than raised as an
  // error; the three summary lines are still written.
  EXPECT_TRUE(std::isnan(model.save_prediction(path, &empty)));
  EXPECT_EQ(lines_of(path).size(), 3u);
}

TEST_F(Evaluation, WritesEveryFileAndReturnsTheAccuracy) {
  // Class 2 has no document: its mean code is 0 / 0. Term 1 never occurs.
  Corpus corpus = make_corpus({make_document({{0, 4}}, 0), make_document({{2, 4}}, 1),
                               make_document({{0, 1}, {2, 6}}, 0), make_document({}, 1)},
                              3);
  Corvane model;
  const double accuracy = model.sparse_coding(dir_->path(), &corpus, &params_);
  EXPECT_EQ(accuracy, 0.5);  // the third document leans to class 1, the empty one ties to 0
  EXPECT_EQ(model.num_labels, 3);

  const std::vector<std::string> objectives = lines_of(file("evl-slda-obj.dat"));
  ASSERT_EQ(objectives.size(), 4u);
  EXPECT_EQ(objectives[0], host::format("%5.5f", corpus.docs[0].likelihood));
  EXPECT_EQ(lines_of(file("evl-theta.dat")).size(), 4u);
  const std::vector<std::string> means = lines_of(file("evl-avgTheta.dat"));
  ASSERT_EQ(means.size(), 3u);
  // Classes without documents print nan, and readers of this file must expect it.
  EXPECT_NE(means[2].find("nan"), std::string::npos);
  EXPECT_EQ(means[0].find("nan"), std::string::npos);
  const std::vector<std::string> word_codes = lines_of(file("evl-avgWrdCode.dat"));
  ASSERT_EQ(word_codes.size(), 3u);
  // Unlike the class means, a term that never occurs gets zeros and not nan.
  EXPECT_EQ(word_codes[1], "0.0000000000 0.0000000000 ");
  const std::vector<std::string> codes = lines_of(file("ftest_k2_rho1_gamma1.txt"));
  ASSERT_EQ(codes.size(), 4u);
  // Topic count, label, then topic:value pairs. The empty document keeps its line, with an
  // all-zero code.
  EXPECT_EQ(codes[3], "2 1 0:0.0000000000 1:0.0000000000");
  const std::vector<std::string> performance = lines_of(file("evl-performance.dat"));
  EXPECT_EQ(performance[0], "accuracy: 0.5000000000");
  // Three summary lines plus one for each of the four documents.
  EXPECT_EQ(performance.size(), 7u);
  EXPECT_EQ(corpus.docs[0].pred_label, 0);
  EXPECT_EQ(corpus.docs[1].pred_label, 1);
  ASSERT_EQ(corpus.docs[1].class_scores.size(), 3u);
}

TEST_F(Evaluation, LabelOutsideTheClassesIsAnErrorBeforeAnyFile) {
  // With three classes the valid labels are 0 to 2, so 3 is the first one out of range.
  Corpus corpus = make_corpus({make_document({{0, 4}}, 0), make_document({{2, 4}}, 3)}, 3);
  Corvane model;
  try {
    model.sparse_coding(dir_->path(), &corpus, &params_);
    ADD_FAILURE();
  } catch (const host::FatalError& e) {
    EXPECT_STREQ(e.what(), "labels_ must lie between 0 and class_num_ - 1.");
  }
  for (const char* name : kEvaluationFiles) EXPECT_EQ(file_exist(file(name)), 0) << name;
}

TEST_F(Evaluation, EveryFileThatCannotBeCreatedIsAnError) {
  // A directory in the place of one file makes exactly that open fail.
  for (const char* name : kEvaluationFiles) {
    // An earlier round may have written this file, and mkdir fails on a name that exists. The
    // result is ignored because in the first round there is nothing to remove.
    std::remove(file(name).c_str());
    ASSERT_EQ(mkdir(file(name).c_str(), 0700), 0) << name;
    // Fresh for each round, since coding writes its results into the documents.
    Corpus corpus = make_corpus({make_document({{0, 4}}, 0)}, 3);
    Corvane model;
    try {
      model.sparse_coding(dir_->path(), &corpus, &params_);
      ADD_FAILURE() << name;
    } catch (const host::FatalError& e) {
      EXPECT_EQ(e.what(), "file " + file(name) + " could not be opened");
    }
    // Frees the name again, so that the next round is stopped by its own directory alone.
    ASSERT_EQ(rmdir(file(name).c_str()), 0);
  }
  Corpus corpus = make_corpus({}, 3);
  Corvane model;
  EXPECT_THROW(model.sparse_coding(dir_->path() + "/missing", &corpus, &params_), host::FatalError);
}
