// The classifier step inside training: each learner type, its dual variables,
// classes without documents, and the files it leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <numeric>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "host_capture.h"
#include "model/corvane.h"
#include "model_builders.h"
#include "svm/svm_common.h"

using model_test::make_corpus;
using model_test::make_document;

namespace {

// A trailing newline adds no empty line, and a missing file gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Documents of `classes` classes, class c drawing its words from terms 3c..3c+2.
Corpus separable_corpus(int docs, int classes) {
  std::vector<Document> list;
  for (int d = 0; d < docs; ++d) {
    const int c = d % classes;
    // Document 4 of three classes is in class 1 and gets terms 3, 4 and 5 with counts 3, 1 and 1.
    // Classes share no term, while the counts vary a little between documents of a class.
    list.push_back(make_document({{3 * c, 2 + d % 3}, {3 * c + 1, 1}, {3 * c + 2, 1 + d % 2}}, c));
  }
  return make_corpus(list, 3 * classes);
}

// Saves, under dir/start, a model whose topic c is spread over the block of
// class c (with a little of every other term), so that training from it codes
// each class in its own topic whatever the start of a fresh model would be.
std::string save_block_start(const std::string& dir, int docs, int V, int classes, int topics) {
  // Indexed by term first, then topic, so normalising a topic runs down a column.
  std::vector<std::vector<double>> rows(V, std::vector<double>(topics, 0.0));
  for (int k = 0; k < topics; ++k) {
    double sum = 0;
    // Assigns the entry and adds it to the sum in one step. With 9 terms the sum is 3.06, so a
    // term of the topic's own block gets about 0.327 and any other about 0.003. No entry is zero.
    for (int v = 0; v < V; ++v) sum += rows[v][k] = v / 3 == k ? 1.0 : 0.01;
    for (int v = 0; v < V; ++v) rows[v][k] /= sum;
  }
  std::vector<const double*> pointers;
  // Borrows the storage of rows, which therefore has to outlive the constructor call below.
  for (const auto& row : rows) pointers.push_back(row.data());
  Corvane start(topics, classes, V, docs, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0,
                pointers.data(), nullptr, nullptr, "");
  start.save_model(dir + "/start", -1);
  return dir + "/start";
}

// Low iteration limits keep the training runs short. primal_svm starts at 1, and the step test
// overwrites it for each case.
Params settings(int type, int supervised, int classes, int topics) {
  Params p;
  p.ntopics = topics;
  p.class_num = classes;
  p.initial_c = 1;
  p.lambda = 0.1f;
  p.rho = 0.01f;
  p.delta_ell = 1;
  p.var_max_iter = 10;
  p.var_convergence = 1e-4f;
  p.em_max_iter = 4;
  p.em_convergence = 1e-4f;
  p.svm_alg_type = type;
  p.supervised = supervised;
  p.primal_svm = 1;
  return p;
}

// One combination of learner type, supervised flag and primal flag, copied into the Params fields
// svm_alg_type, supervised and primal_svm.
struct StepCase {
  int type;
  int supervised;
  int primal;
};

class ClassifierStep : public testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<ScratchDirectory>(testing::TempDir() + "classifier");
  }
  std::string file(const std::string& name) const { return dir_->path() + "/" + name; }
  std::unique_ptr<ScratchDirectory> dir_;
};

}  // namespace

TEST_P(ClassifierStep, LearnsWeightsThatSeparateTheTrainingClasses) {
  const StepCase c = GetParam();
  Corpus corpus = separable_corpus(30, 3);
  Params params = settings(c.type, c.supervised, 3, 3);
  params.primal_svm = c.primal;
  Corvane model;
  const int iterations =
      model.train(save_block_start(dir_->path(), 30, 9, 3, 3), dir_->path(), &corpus, &params);

  int correct = 0;
  for (const Document& doc : corpus.docs) correct += doc.pred_label == doc.label;
  // At least 27 of the 30 training documents, or 90 percent, must get their own class.
  EXPECT_GE(correct, 27);
  // Rules out weights that are all equal, such as a vector left at zero.
  EXPECT_NE(*std::max_element(model.eta.begin(), model.eta.end()),
            *std::min_element(model.eta.begin(), model.eta.end()));

  // The dual variables: n-slack alphas of one example share its C, the joint
  // constraints give every example the same total, a warm start none.
  const int L = 3;
  // mu holds one row of L values for each document: document 4 with class 1 is at 4 * 3 + 1 = 13.
  std::vector<double> row_sums(30, 0.0);
  for (int d = 0; d < 30; ++d)
    for (int j = 0; j < L; ++j) {
      EXPECT_GE(model.mu[d * L + j], 0.0);
      row_sums[d] += model.mu[d * L + j];
    }
  const double total = std::accumulate(row_sums.begin(), row_sums.end(), 0.0);
  if (c.type == 0) {
    EXPECT_GT(total, 0.0);
    // The small relative margin allows for rounding where a sum reaches C.
    for (double s : row_sums) EXPECT_LE(s, model.C * (1 + 1e-6));
  } else if (c.type == 2) {
    EXPECT_GT(total, 0.0);
    for (double s : row_sums) EXPECT_NEAR(s, row_sums[0], 1e-12);
  } else {
    EXPECT_EQ(total, 0.0);
  }

  const std::vector<std::string> trace = lines_of(file("lhood.dat"));
  // train returns the number of outer iterations, and each must leave one line in the trace.
  ASSERT_EQ(trace.size(), static_cast<size_t>(iterations));
  // Three tabs mean four columns: supervised training writes one column more than the unsupervised
  // kind.
  for (const std::string& line : trace)
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), c.supervised ? 3 : 2) << line;
  // The codes reach the learner in memory: no example file.
  EXPECT_EQ(file_exist(file("ftrain_k3_rho1_gamma1.txt")), 0);
  // Loss-augmented labels are filled in only when training is both supervised and primal;
  // otherwise the initial -1 must remain.
  if (c.supervised && c.primal) {
    for (const Document& doc : corpus.docs) EXPECT_GE(doc.lossaug_label, 0);
  } else {
    for (const Document& doc : corpus.docs) EXPECT_EQ(doc.lossaug_label, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ClassifierStep,
                         testing::Values(StepCase{0, 1, 1}, StepCase{2, 1, 1}, StepCase{3, 1, 1},
                                         StepCase{0, 1, 0}, StepCase{2, 1, 0}, StepCase{0, 0, 1},
                                         StepCase{2, 0, 1}, StepCase{3, 0, 1}),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           // Joins all three fields, as in type0_supervised_primal, because the
                           // names must be unique and may hold only letters, digits and
                           // underscores.
                           return "type" + std::to_string(info.param.type) +
                                  (info.param.supervised ? "_supervised" : "_after") +
                                  (info.param.primal ? "_primal" : "_dual");
                         });

class AbsentClass : public testing::TestWithParam<int> {};

TEST_P(AbsentClass, HighestClassWithoutDocumentsGetsZeroWeightsAndNoDuals) {
  // K = 2, L = 3, labels {0, 1}: the learner sees two classes, its vectors
  // hold 2 * 2 weights where the model has 2 * 3.
  ScratchDirectory dir(testing::TempDir() + "absent");
  Corpus corpus = separable_corpus(12, 2);
  Params params = settings(GetParam(), 1, 3, 2);
  Corvane model;
  model.train(save_block_start(dir.path(), 12, 6, 3, 2), dir.path(), &corpus, &params);
  // Weights lie class by class, two topics each, so the absent class 2 owns entries 4 and 5.
  // Copying the learner's shorter vector must leave them at zero.
  EXPECT_EQ(model.eta[4], 0.0);
  EXPECT_EQ(model.eta[5], 0.0);
  EXPECT_NE(std::fabs(model.eta[0]) + std::fabs(model.eta[1]) + std::fabs(model.eta[2]) +
                std::fabs(model.eta[3]),
            0.0);
  double total = 0;
  for (int d = 0; d < 12; ++d) {
    EXPECT_EQ(model.mu[d * 3 + 2], 0.0) << d;
    // A constraint stands for a wrong class: the true class never gets an n-slack dual.
    if (GetParam() == 0) {
      EXPECT_EQ(model.mu[d * 3 + corpus.docs[d].label], 0.0) << d;
    }
    total += model.mu[d * 3] + model.mu[d * 3 + 1];
  }
  // Types 0 and 2 must give some positive dual; type 3 must give none.
  EXPECT_EQ(total > 0, GetParam() != 3);
  // A class without documents must not be predicted, even though it has a row of weights.
  for (const Document& doc : corpus.docs) EXPECT_LT(doc.pred_label, 2);
}

INSTANTIATE_TEST_SUITE_P(Types, AbsentClass, testing::Values(0, 2, 3));

TEST(ClassifierStepFiles, TrainingOpensNoExampleFile) {
  // Where the example file used to go stands a directory: training must not care.
  ScratchDirectory dir(testing::TempDir() + "blocked");
  Corpus corpus = separable_corpus(6, 2);
  Params params = settings(2, 1, 2, 2);
  // Opening a directory for writing fails, so any attempt to create the example file under this
  // name would show up as an error.
  ASSERT_EQ(mkdir((dir.path() + "/ftrain_k2_rho1_gamma1.txt").c_str(), 0700), 0);
  Corvane model;
  EXPECT_NO_THROW(
      model.train(save_block_start(dir.path(), 6, 6, 2, 2), dir.path(), &corpus, &params));
  rmdir((dir.path() + "/ftrain_k2_rho1_gamma1.txt").c_str());
}

TEST(LearnSvm, RetrainsTheFinalModelAndAppendsItsAccuracy) {
  ScratchDirectory dir(testing::TempDir() + "learn_svm");
  const double row[] = {0.5, 0.5};
  const double* rows[] = {row, row};
  Corvane saved(2, 2, 2, 8, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0, rows, nullptr, nullptr,
                "");
  // learn_svm below is given only the directory, so the saved model has to be there under the name
  // final.
  saved.save_model(dir.path() + "/final", 1.0);
  std::string train, test;
  for (int i = 0; i < 8; ++i) {
    // a runs from 1.0 to 1.7 and b from 0 to 0.2. Even lines put the large value in feature 0 with
    // label 0, odd lines in feature 1 with label 1, so the two classes separate clearly.
    const double a = 1.0 + 0.1 * i, b = 0.1 * (i % 3);
    train +=
        i % 2 == 0 ? host::format("2 0 0:%f 1:%f\n", a, b) : host::format("2 1 0:%f 1:%f\n", b, a);
  }
  // In each line the larger value sits at the feature matching its label, which is why an accuracy
  // of 1.000 is expected.
  test = "2 0 0:2.0 1:0.1\n2 1 0:0.0 1:1.5\n2 1 0:0.2 1:0.9\n2 0 0:0.8 1:0.0\n";
  std::ofstream(dir.path() + "/ftrain_k2_rho1_gamma1.txt") << train;
  std::ofstream(dir.path() + "/ftest_k2_rho1_gamma1.txt") << test;

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Output under a relative name lands in the scratch directory; the old working directory is
  // restored at the end, since it is shared by the whole process.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Corvane model;
  model.learn_svm(dir.path(), 1.0, 1.0);
  const std::vector<std::string> results = lines_of(dir.path() + "/overall-res.txt");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0],
            "setup (K: 2; C: 1.000; fold: 0; ell: 1.00; lambda: 0.10; rho: 0.0100; svm_alg: 2; "
            "maxIt: 0): accuracy 1.000; avgNonZeroWrdCode: 0.00000");
  EXPECT_TRUE(model.lowdim_data.empty());

  // Opening without append empties the file, so it exists but has no documents; that must be fatal
  // rather than give an accuracy over zero documents.
  std::ofstream(dir.path() + "/ftest_k2_rho1_gamma1.txt") << "";
  try {
    Corvane again;
    again.learn_svm(dir.path(), 1.0, 1.0);
    // Reached only if learn_svm returned normally.
    ADD_FAILURE();
  } catch (const host::FatalError& e) {
    EXPECT_EQ(e.what(),
              "document-code file " + dir.path() + "/ftest_k2_rho1_gamma1.txt holds no documents.");
  }
  std::remove((dir.path() + "/overall-res.txt").c_str());
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(ClassifierStepSettings, ASupervisedFlagNeitherTrueNorFalseTrainsNoClassifier) {
  ScratchDirectory dir(testing::TempDir() + "na");
  Corpus corpus = separable_corpus(6, 2);
  Params params = settings(2, INT32_MIN, 2, 2);  // R's logical NA
  Corvane model;
  model.train(save_block_start(dir.path(), 6, 6, 2, 2), dir.path(), &corpus, &params);
  EXPECT_EQ(file_exist(dir.path() + "/ftrain_k2_rho1_gamma1.txt"), 0);
  // Two classes by two topics, all still zero: no classifier has been trained.
  EXPECT_EQ(model.eta, std::vector<double>(4, 0.0));
}
