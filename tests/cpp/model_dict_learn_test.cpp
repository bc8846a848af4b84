#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host_capture.h"
#include "model/corvane.h"
#include "model/simplex_projection.h"
#include "model_builders.h"
#include "numeric/c_rand.h"
#include "numeric/threads.h"

namespace {

using model_test::CorpusCodes;
using model_test::make_corpus;
using model_test::make_document;

double uniform() {
  return c_rand() / static_cast<double>(C_RAND_MAX);
}

// Euclidean projection onto {u >= 0, sum u = z} by sorting (the textbook method).
std::vector<double> sorted_projection(std::vector<double> v, double z, double lo) {
  for (double& x : v) x -= lo;
  std::vector<double> u = v;
  std::sort(u.begin(), u.end(), std::greater<double>());
  double sum = 0, threshold = 0;
  for (size_t j = 0; j < u.size(); ++j) {
    sum += u[j];
    const double t = (sum - z) / (j + 1);
    if (u[j] - t > 0) threshold = t;
  }
  for (double& x : v) x = lo + std::max(x - threshold, 0.0);
  return v;
}

TEST(ProjectBeta, SmallExamples) {
  struct Case {
    std::vector<double> v, expected;
  };
  const Case cases[] = {
      {{0.2, 0.9}, {0.15, 0.85}},
      {{0, 1, 1}, {0, 0.5, 0.5}},
      {{7.5}, {1}},
      {{-3}, {1}},
      {{0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4}},  // already on the simplex
  };
  Corvane model;
  for (const Case& c : cases) {
    std::vector<double> v = c.v;
    model.project_beta2(v.data(), static_cast<int>(v.size()), 1.0, 0.0);
    for (size_t j = 0; j < v.size(); ++j) EXPECT_NEAR(v[j], c.expected[j], 1e-15) << j;
  }
}

TEST(ProjectBeta, MatchesTheSortBasedProjection) {
  c_srand(1);
  Corvane model;
  for (int n : {1, 2, 3, 10, 101, 5000}) {
    for (double lo : {0.0, 1e-30}) {
      for (int trial = 0; trial < 5; ++trial) {
        std::vector<double> v(n);
        // Mixed scales, negative entries and ties.
        for (double& x : v) x = (uniform() - 0.3) * (trial + 1) / (trial % 2 ? 1 : n);
        if (n > 3) v[1] = v[2] = v[3];
        const std::vector<double> expected = sorted_projection(v, 1.0, lo);
        model.project_beta2(v.data(), n, 1.0, lo);
        double sum = 0;
        for (int j = 0; j < n; ++j) {
          EXPECT_NEAR(v[j], expected[j], 1e-12) << "n " << n << " entry " << j;
          EXPECT_GE(v[j], lo);
          sum += v[j];
        }
        EXPECT_NEAR(sum, 1.0 + n * lo, 1e-12);
      }
    }
  }
}

// Columns made mostly of equal values, as terms that no document uses leave them:
// the pivoting must drop a run of equal values at once, not one value a round, and
// still give the sorted method's projection.
TEST(ProjectBeta, RunsOfEqualValuesTakeLinearWork) {
  const int n = 20000;
  struct Case {
    const char* name;
    std::function<double(int)> value;
  };
  const Case cases[] = {
      {"30 used terms above a run of unused ones",
       [](int j) { return j < 30 ? 0.1 + 0.01 * j : 1.0 / n; }},
      {"the run at the lower bound", [](int j) { return j % 1000 == 0 ? 0.3 + 1e-4 * j : 0.0; }},
      {"the run above the threshold", [](int j) { return j < 30 ? -0.5 : 1.0; }},
      {"two runs and a few large values", [](int j) { return j < 20 ? 0.2 : 1e-6 * (1 + j % 2); }},
      {"five levels in turn", [](int j) { return 1e-4 * (j % 5); }},
      {"every value equal", [](int) { return 1.0 / n; }},
  };
  std::vector<double> work;
  for (const Case& c : cases) {
    for (double lo : {0.0, 1e-30}) {
      std::vector<double> v(n);
      for (int j = 0; j < n; ++j) v[j] = lo + c.value(j);
      const std::vector<double> expected = sorted_projection(v, 1.0, lo);
      const std::int64_t compared = project_onto_simplex(v.data(), n, 1.0, lo, work);
      EXPECT_LE(compared, 10 * static_cast<std::int64_t>(n)) << c.name;
      for (int j = 0; j < n; ++j) ASSERT_NEAR(v[j], expected[j], 1e-15) << c.name << " entry " << j;
    }
  }
}

// A random corpus over V terms with word codes that include zero and negative
// entries (which take part in neither the rates nor the gradient).
struct SmallProblem {
  SmallProblem(int V, int K, int docs, unsigned seed) : corpus(make_corpus({}, V)) {
    c_srand(seed);
    std::vector<Document> list;
    for (int d = 0; d < docs; ++d) {
      std::vector<std::pair<int, int>> words;
      for (int w = 0; w < V; ++w)
        if (uniform() < 0.5) words.push_back({w, c_rand() % 6});
      list.push_back(make_document(words));
    }
    corpus = make_corpus(list, V);
    model.new_model(docs, V, K, 1, 1.0);
    for (int k = 0; k < K; ++k) {
      double sum = 0;
      for (int v = 0; v < V; ++v) sum += model.beta[v][k] = 0.1 + uniform();
      for (int v = 0; v < V; ++v) model.beta[v][k] /= sum;
    }
    model.init_param(&corpus);
    codes = std::make_unique<CorpusCodes>(corpus, K);
    for (auto& doc_codes : codes->docs)
      for (auto& row : doc_codes.words)
        for (double& s : row) s = uniform() < 0.2 ? -uniform() : 3 * uniform();
  }
  double poisson() {
    std::vector<double> g(model.num_topics * model.num_terms);
    return model.fdf_beta(&corpus, codes->theta_rows.data(), codes->word_rows.data(), g.data());
  }
  void learn(int var_max_iter) {
    Params params;
    params.var_max_iter = var_max_iter;
    model.dict_learn(&corpus, codes->theta_rows.data(), codes->word_rows.data(), &params, false);
  }
  Corpus corpus;
  Corvane model;
  std::unique_ptr<CorpusCodes> codes;
};

TEST(FdfBeta, GradientMatchesFiniteDifferences) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SmallProblem p(7, 3, 5, seed);
    const int K = 3, V = 7;
    std::vector<double> g(K * V, 99.0);
    const double F = p.model.fdf_beta(&p.corpus, p.codes->theta_rows.data(),
                                      p.codes->word_rows.data(), g.data());
    EXPECT_NEAR(F, p.poisson(), 0.0);
    for (int w = 0; w < V; ++w)
      for (int k = 0; k < K; ++k) {
        const double keep = p.model.beta[w][k], h = 1e-6;
        p.model.beta[w][k] = keep + h;
        const double up = p.poisson();
        p.model.beta[w][k] = keep - h;
        const double down = p.poisson();
        p.model.beta[w][k] = keep;
        EXPECT_NEAR(g[w * K + k], (up - down) / (2 * h), 1e-5 * (1 + std::fabs(g[w * K + k])))
            << "seed " << seed << " term " << w << " topic " << k;
      }
  }
}

TEST(FdfBeta, ObjectiveIsTheSumOfPoissonTerms) {
  Corvane model;
  model.new_model(1, 2, 2, 1, 1.0);
  model.beta = {{0.25, 0.5}, {0.75, 0.5}};
  const Corpus corpus = make_corpus({make_document({{0, 2}, {1, 1}})}, 2);
  CorpusCodes codes(corpus, 2);
  codes.docs[0].words = {{2.0, 0.0}, {-1.0, 4.0}};
  std::vector<double> g(4);
  const double F =
      model.fdf_beta(&corpus, codes.theta_rows.data(), codes.word_rows.data(), g.data());
  const double r0 = 0.001 + 2 * 0.25, r1 = 0.001 + 4 * 0.5;
  EXPECT_DOUBLE_EQ(F, (r0 - 2 * std::log(r0)) + (r1 - std::log(r1)));
  EXPECT_DOUBLE_EQ(g[0], 2 * (1 - 2 / r0));
  EXPECT_EQ(g[1], 0.0);  // code entry 0: not a part of the rate
  EXPECT_EQ(g[2], 0.0);  // negative entry likewise
  EXPECT_DOUBLE_EQ(g[3], 4 * (1 - 1 / r1));
}

TEST(DictLearn, LowersThePoissonTermAndKeepsTopicsOnTheSimplex) {
  for (unsigned seed : {4u, 5u, 6u}) {
    for (int var_max_iter : {1, 5, 20}) {
      SmallProblem p(12, 4, 8, seed);
      const double start = p.poisson();
      for (int call = 0; call < 4; ++call) {
        p.learn(var_max_iter);
        for (int k = 0; k < 4; ++k) {
          double sum = 0;
          for (int v = 0; v < 12; ++v) {
            EXPECT_GE(p.model.beta[v][k], 1e-30);
            sum += p.model.beta[v][k];
          }
          EXPECT_NEAR(sum, 1.0 + 12 * 1e-30, 1e-12);
        }
      }
      EXPECT_LT(p.poisson(), start) << "seed " << seed << " var_max_iter " << var_max_iter;
    }
  }
}

// Training's alternation: codes from sparse coding, then the dictionary. The
// dictionary a call leaves is the minimiser's last point, not the best one it
// evaluated, so near convergence a call may end slightly above its start; over the
// alternation the Poisson term still falls.
TEST(DictLearn, AlternatingWithSparseCodingLowersThePoissonTerm) {
  int total_raised = 0;
  for (unsigned seed : {1u, 2u}) {
    c_srand(seed);
    const int V = 30, K = 3, D = 30;
    std::vector<Document> docs;
    for (int d = 0; d < D; ++d) {
      std::vector<std::pair<int, int>> words;
      for (int v = 0; v < V; ++v)
        if (c_rand() % 100 < (v % K == d % K ? 60 : 1)) words.push_back({v, 1 + c_rand() % 4});
      docs.push_back(make_document(words));
    }
    const Corpus corpus = make_corpus(docs, V);
    Corvane model;
    model.new_model(D, V, K, 1, 1.0);
    model.lambda = model.gamma = 0.1;
    model.rho = 0.01;
    for (int k = 0; k < K; ++k) {
      double sum = 0;
      for (int v = 0; v < V; ++v) sum += model.beta[v][k] = 0.5 + uniform();
      for (int v = 0; v < V; ++v) model.beta[v][k] /= sum;
    }
    model.init_param(&corpus);
    CorpusCodes codes(corpus, K);
    Params params;
    params.ntopics = K;
    params.var_max_iter = 20;
    params.var_convergence = 1e-6f;
    for (int d = 0; d < D; ++d)
      model.init_phi(&corpus.docs[d], codes.word_rows[d], codes.theta_rows[d], &params);
    std::vector<double> g(K * V);
    auto poisson = [&]() {
      return model.fdf_beta(&corpus, codes.theta_rows.data(), codes.word_rows.data(), g.data());
    };
    double first = 0, last = 0;
    int raised = 0;
    for (int iteration = 0; iteration < 25; ++iteration) {
      for (int d = 0; d < D; ++d)
        model.sparse_coding(&corpus.docs[d], d, &params, codes.theta_rows[d], codes.word_rows[d]);
      const double before = poisson();
      if (iteration == 0) first = before;
      model.dict_learn(&corpus, codes.theta_rows.data(), codes.word_rows.data(), &params, false);
      last = poisson();
      if (last > before) ++raised;
    }
    EXPECT_LT(last, 0.9 * first) << "seed " << seed;
    total_raised += raised;
  }
  // A call that kept the best dictionary it evaluated would never end above its start.
  EXPECT_GT(total_raised, 0);
}

TEST(DictLearn, LimitsAtOrBelowOneMakeOneMinimiserCall) {
  auto learned = [](int var_max_iter) {
    SmallProblem p(10, 3, 6, 9);
    c_srand(1);
    p.learn(var_max_iter);
    return p.model.beta;
  };
  const auto once = learned(1);
  EXPECT_EQ(learned(0), once);
  EXPECT_EQ(learned(-3), once);
  EXPECT_NE(learned(3), once);
}

TEST(DictLearn, MinimiserFailureLeavesBetaAndReportsOnce) {
  // All word codes zero: the gradient vanishes and the line search cannot start.
  SmallProblem p(6, 2, 4, 12);
  for (auto& doc_codes : p.codes->docs)
    for (auto& row : doc_codes.words) std::fill(row.begin(), row.end(), 0.0);
  const auto beta = p.model.beta;
  host_capture::clear();
  p.learn(10);
  EXPECT_EQ(p.model.beta, beta);
  EXPECT_EQ(host_capture::console(), "exception in l-bfgs\n");
}

}  // namespace

TEST(DictLearn, ChecksForAnInterruptBeforeEveryEvaluation) {
  // Too small for the checks inside an evaluation: only the one before each
  // evaluation can stop it, at the first or at the second.
  for (int passed : {0, 1}) {
    SmallProblem p(10, 3, 6, 9);
    host_capture::interrupt_after(passed);
    EXPECT_THROW(p.learn(5), host::Interrupted) << passed;
    host_capture::interrupt_after(-1);
  }
}

TEST(FdfBeta, OneLargeEvaluationChecksForAnInterruptInside) {
  // 40 documents of 400 words over 8 topics: 128000 word-topic updates.
  SmallProblem p(800, 8, 40, 5);
  host_capture::interrupt_after(0);
  EXPECT_THROW(p.poisson(), host::Interrupted);
  host_capture::interrupt_after(-1);
  EXPECT_TRUE(std::isfinite(p.poisson()));
}

TEST(DictLearn, AnInterruptOnSeveralThreadsStopsTheStepAndTheNextStepIsUnaffected) {
  // Columns of 20000 terms: the threaded gradient and projection check inside.
  auto problem = [] { return SmallProblem(20000, 4, 4, 11); };
  auto tasks = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // A joined thread can stay listed for a moment while the kernel ends it (longer on
  // a loaded machine), so wait up to a second for the count to come down.
  auto tasks_after_exits = [&](std::ptrdiff_t expected) {
    auto count = tasks();
    for (int wait = 0; wait < 1000 && count > expected; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      count = tasks();
    }
    return count;
  };
  SmallProblem reference = problem();
  reference.learn(3);
  const int previous = set_thread_count(4);
  // The pool's helpers stay between runs; a stopped step must add none to them.
  problem().learn(1);
  const auto before = tasks();
  for (int after : {0, 2, 6}) {
    SmallProblem p = problem();
    const auto start = p.model.beta;
    host_capture::interrupt_after(after);
    EXPECT_THROW(p.learn(3), host::Interrupted) << after;
    host_capture::interrupt_after(-1);
    EXPECT_EQ(tasks_after_exits(before), before) << after;
    // The workspace left by the stopped step serves the next one.
    p.model.beta = start;
    p.learn(3);
    EXPECT_TRUE(p.model.beta == reference.model.beta) << after;  // 80000 values: no listing
  }
  set_thread_count(previous);
}
