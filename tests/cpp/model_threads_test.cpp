// Training, prediction and the dictionary gradient give the same bits on any
// number of threads and with any coding group size.
#include <cmath>
#include <cstring>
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
#include "model_builders.h"
#include "numeric/c_rand.h"
#include "numeric/threads.h"
#include "thread_count_scope.h"
#include "svm/qp_solver.h"

using model_test::CorpusCodes;
using model_test::make_corpus;
using model_test::make_document;

namespace {

double uniform() {
  return c_rand() / (C_RAND_MAX + 1.0);
}

// Mostly short documents, a few of 300 distinct words, one empty; labels d % L.
Corpus generated_corpus(unsigned seed, int D, int V, int L) {
  c_srand(seed);
  std::vector<Document> docs;
  for (int d = 0; d < D; ++d) {
    const int length = d == 5 ? 0 : d % 9 == 2 ? 300 : 3 + c_rand() % 30;
    std::vector<std::pair<int, int>> words;
    int w = c_rand() % 7;
    for (int n = 0; n < length && w < V; ++n, w += 1 + c_rand() % (length > 100 ? 1 : 12))
      words.push_back({w, 1 + c_rand() % 6});
    docs.push_back(make_document(words, d % L));
  }
  return make_corpus(docs, V);
}

std::vector<std::vector<double>> random_start(int V, int K) {
  std::vector<std::vector<double>> start(V, std::vector<double>(K));
  for (auto& row : start)
    for (double& b : row) b = 0.05 + uniform();
  return start;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Setting {
  const char* name;
  int K;
  int supervised;
  int primal_svm;
};

Params params_for(const Setting& s) {
  Params p;
  p.ntopics = s.K;
  p.class_num = 3;
  p.initial_c = 1;
  p.lambda = 0.1f;
  p.rho = 0.01f;
  p.var_max_iter = 10;
  p.var_convergence = 1e-4f;
  p.em_max_iter = 2;
  p.em_convergence = -1;
  p.svm_alg_type = 0;
  p.supervised = s.supervised;
  p.primal_svm = s.primal_svm;
  return p;
}

// Everything a training call and a following prediction leave.
struct Outcome {
  std::vector<double> beta, eta, mu, reals, predicted_codes, scores, likelihoods;
  std::vector<int> labels;
  std::string trace, theta, assignments;
};

// The QP solver adapts its settings from call to call for the life of the process;
// every run here starts from the settings of a fresh process.
const qp_solver_settings fresh_solver = saved_qp_solver_settings();

Outcome train_and_predict(const Setting& s, int threads, int group) {
  restore_qp_solver_settings(fresh_solver);
  Threads scope(threads);
  Corpus corpus = generated_corpus(7, 40, 400, 3);
  Params params = params_for(s);
  c_srand(99);
  auto start = random_start(corpus.num_terms, s.K);
  ScratchDirectory dir(testing::TempDir() + "threads");
  Corvane model;
  model.coding_group = group;
  model.train("random", dir.path(), &corpus, &params, &start);

  Outcome out;
  for (const auto& row : model.beta) out.beta.insert(out.beta.end(), row.begin(), row.end());
  out.eta = model.eta;
  out.mu = model.mu;
  out.reals = {model.doc_loss, model.svm_objective,     model.eta_offset,
               model.C,        model.profile.objective, model.profile.poisson};
  for (const Document& doc : corpus.docs) out.labels.push_back(doc.pred_label);
  out.trace = text_of(dir.path() + "/lhood.dat");
  out.theta = text_of(dir.path() + "/train.theta");
  out.assignments = text_of(dir.path() + "/word-assignments.dat");

  Corpus test = generated_corpus(8, 30, 450, 3);  // ids beyond the vocabulary too
  model.predictTest(&test, &params, &out.predicted_codes);
  for (const Document& doc : test.docs) {
    out.scores.insert(out.scores.end(), doc.class_scores.begin(), doc.class_scores.end());
    out.likelihoods.push_back(doc.likelihood);
    out.labels.push_back(doc.pred_label);
  }
  out.reals.push_back(model.doc_loss);
  return out;
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_TRUE(same_bits(a.beta, b.beta)) << what;
  EXPECT_TRUE(same_bits(a.eta, b.eta)) << what;
  EXPECT_TRUE(same_bits(a.mu, b.mu)) << what;
  EXPECT_TRUE(same_bits(a.reals, b.reals)) << what;
  EXPECT_TRUE(same_bits(a.predicted_codes, b.predicted_codes)) << what;
  EXPECT_TRUE(same_bits(a.scores, b.scores)) << what;
  EXPECT_TRUE(same_bits(a.likelihoods, b.likelihoods)) << what;
  EXPECT_EQ(a.labels, b.labels) << what;
  EXPECT_EQ(a.trace, b.trace) << what;
  EXPECT_EQ(a.theta, b.theta) << what;
  EXPECT_EQ(a.assignments, b.assignments) << what;
}

class ThreadedTraining : public testing::TestWithParam<Setting> {};

}  // namespace

TEST_P(ThreadedTraining, EveryThreadCountAndGroupSizeGivesTheSameBits) {
  const Setting s = GetParam();
  const Outcome first = train_and_predict(s, 1, 1);
  const Outcome reference = train_and_predict(s, 1, 1);
  ASSERT_FALSE(reference.trace.empty());
  expect_same(first, reference, "repeat");
  expect_same(reference, train_and_predict(s, 1, CodingWorkspace::kDefaultGroup), "group 4");
  expect_same(reference, train_and_predict(s, 1, 3), "group 3");
  for (int threads : {2, 4})
    expect_same(reference, train_and_predict(s, threads, CodingWorkspace::kDefaultGroup),
                std::to_string(threads) + " threads");
}

INSTANTIATE_TEST_SUITE_P(Settings, ThreadedTraining,
                         testing::Values(Setting{"K3", 3, 0, 1}, Setting{"K7", 7, 0, 1},
                                         Setting{"K3primal", 3, 1, 1}, Setting{"K5dual", 5, 1, 0}),
                         [](const testing::TestParamInfo<Setting>& info) {
                           return std::string(info.param.name);
                         });

TEST(ThreadedGradient, FAndGradientMatchThePlainLoopOnEveryThreadCount) {
  for (int K : {3, 6}) {
    Corpus corpus = generated_corpus(3, 50, 300, 2);
    Corvane model;
    model.new_model(corpus.num_docs, corpus.num_terms, K, 2, 1.0);
    c_srand(5);
    model.beta = random_start(corpus.num_terms, K);
    CorpusCodes codes(corpus, K);
    for (auto& doc : codes.docs)
      for (auto& row : doc.words)
        for (double& x : row) x = uniform() < 0.3 ? -uniform() : 2 * uniform();

    // The gradient as one pass over the documents sums it.
    std::vector<double> g_plain;
    double F_plain = 0;
    auto plain_pass = [&]() {
      g_plain.assign(static_cast<size_t>(K) * corpus.num_terms, 0.0);
      F_plain = 0;
      for (int d = 0; d < corpus.num_docs; ++d) {
        const Document& doc = corpus.docs[d];
        for (int j = 0; j < doc.length; ++j) {
          const double* code = codes.word_rows[d][j];
          const double* b = model.beta[doc.words[j]].data();
          const double c = doc.counts[j];
          double r = model.rate_epsilon;
          for (int k = 0; k < K; ++k)
            if (code[k] > 0) r = r + code[k] * b[k];
          F_plain = F_plain + (r - c * std::log(r));
          const double factor = 1 - c / r;
          double* gw = g_plain.data() + static_cast<size_t>(doc.words[j]) * K;
          for (int k = 0; k < K; ++k)
            if (code[k] > 0) gw[k] = code[k] * factor + gw[k];
        }
      }
    };
    // Each term's gradient row adds its occurrences in document order, as the plain
    // pass does; F adds fixed blocks of terms, so it may differ from the plain sum
    // in its last bits, but never between thread counts.
    plain_pass();
    double F_one = 0;
    for (int threads : {1, 2, 4}) {
      Threads scope(threads);
      for (int repeat = 0; repeat < 2; ++repeat) {  // the second reuses the term index
        std::vector<double> g(g_plain.size(), 7.0);
        const double F =
            model.fdf_beta(&corpus, codes.theta_rows.data(), codes.word_rows.data(), g.data());
        if (threads == 1 && repeat == 0) F_one = F;
        EXPECT_NEAR(F, F_plain, 1e-12 * std::fabs(F_plain)) << K << " topics, " << threads;
        EXPECT_EQ(std::memcmp(&F, &F_one, sizeof F), 0) << K << " topics, " << threads;
        EXPECT_TRUE(same_bits(g, g_plain)) << K << " topics, " << threads << " threads";
      }
    }
    // The same corpus with a word moved to another term: the index follows.
    for (int threads : {1, 4}) {
      Threads scope(threads);
      corpus.docs[threads].words[0] = corpus.num_terms - 1 - corpus.docs[threads].words[0];
      plain_pass();
      std::vector<double> g(g_plain.size());
      const double F =
          model.fdf_beta(&corpus, codes.theta_rows.data(), codes.word_rows.data(), g.data());
      // A model that never saw the old corpus builds its index afresh.
      Corvane fresh;
      fresh.new_model(corpus.num_docs, corpus.num_terms, K, 2, 1.0);
      fresh.beta = model.beta;
      std::vector<double> g_fresh(g_plain.size());
      const double F_fresh =
          fresh.fdf_beta(&corpus, codes.theta_rows.data(), codes.word_rows.data(), g_fresh.data());
      EXPECT_EQ(std::memcmp(&F, &F_fresh, sizeof F), 0) << K << " topics, changed, " << threads;
      EXPECT_TRUE(same_bits(g, g_plain)) << K << " topics, changed corpus, " << threads;
    }
  }
}

TEST(ThreadedCoding, AnInterruptDuringAThreadedPassEndsTheCallAndTheNextCallIsUnaffected) {
  const Setting s{"K3", 3, 0, 1};
  const Outcome reference = train_and_predict(s, 1, CodingWorkspace::kDefaultGroup);
  for (int after : {0, 4, 12}) {
    {
      Threads scope(4);
      // Enough documents that the calling thread polls a dozen times in the first
      // pass even when the other threads take most of them (a slow build, a loaded
      // machine).
      Corpus corpus = generated_corpus(7, 400, 400, 3);
      Params params = params_for(s);
      c_srand(99);
      auto start = random_start(corpus.num_terms, s.K);
      ScratchDirectory dir(testing::TempDir() + "threads");
      Corvane model;
      host_capture::interrupt_after(after);
      EXPECT_THROW(model.train("random", dir.path(), &corpus, &params, &start), host::Interrupted);
      host_capture::interrupt_after(-1);
      // Stopped while the start codes were set or inside the first coding pass: no
      // dictionary was learned.
      EXPECT_EQ(model.profile.dict_seconds, 0.0) << after;
      EXPECT_EQ(model.profile.iterations, 0) << after;

      // Only the calling thread polls: enough documents that it polls often even
      // when the other threads take most of them (a loaded machine). The stopped
      // training may not have set its model up: a model of its own predicts.
      Corpus test = generated_corpus(8, 4000, 450, 3);
      Corvane predictor;
      predictor.new_model(corpus.num_docs, corpus.num_terms, s.K, params.class_num, 1.0);
      predictor.beta.assign(corpus.num_terms, std::vector<double>(s.K, 1.0 / corpus.num_terms));
      host_capture::interrupt_after(after / 2);
      EXPECT_THROW(predictor.predictTest(&test, &params), host::Interrupted) << after;
      host_capture::interrupt_after(-1);
    }
    expect_same(reference, train_and_predict(s, 4, CodingWorkspace::kDefaultGroup),
                "after an interrupt at check " + std::to_string(after));
  }
}
