// The dense working-set dual: on constructed problems (singular and nearly
// singular Gram matrices, the sum bound binding or not) and on a table of
// working sets recorded from real trainings, it meets the shared-slack
// optimality conditions to its tolerance and reaches a dual no lower than the
// SVM core's decomposition does on the same problem.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "svm/dense_matrix.h"
#include "svm/learn_optimization.h"
#include "svm/learn_parms.h"
#include "svm/model_files.h"
#include "svm/qp_solver.h"
#include "svm_struct/working_set_qp.h"
#include "svm_test_support.h"

namespace {

constexpr double kBoundEpsilon = 1e-10;

double tolerance_of(const WorkingSetDual& p) {
  return working_set_tolerance(p);
}

// The decomposition on the same problem through its Gram-matrix kernel, from
// start, to kt_epsilon: its dual value.
double decomposition_dual(const WorkingSetDual& p, std::vector<double> alpha, double kt_epsilon) {
  reset_qp_solver_settings();
  learn_parm lparm;
  kernel_parm kparm;
  set_learning_defaults(&lparm, &kparm);
  lparm.slack_cost = p.C;
  lparm.shared_slack = 1;
  lparm.kt_epsilon = kt_epsilon;
  lparm.bound_epsilon = kBoundEpsilon;
  kparm.kernel_type = GRAM;
  kparm.gram_matrix = create_matrix(std::max(p.m, 1), std::max(p.m, 1));
  std::vector<doc*> docs(static_cast<size_t>(p.m));
  for (int32_t i = 0; i < p.m; i++) {
    for (int32_t j = 0; j < p.m; j++) {
      kparm.gram_matrix->element[i][j] = p.gram[static_cast<size_t>(i) * p.m + j];
    }
    docs[i] = create_example(i, 0, 1, 1.0, make_vector({}));
  }
  std::vector<double> rhs = p.rhs;
  model* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  alpha.resize(static_cast<size_t>(p.m), 0.0);
  svm_learn_optimization(docs.data(), rhs.data(), p.m, 1, &lparm, &kparm, nullptr, m, alpha.data());
  free_model(m, 0);
  for (doc* d : docs) free_example(d, 1);
  free_matrix(kparm.gram_matrix);
  return working_set_dual_value(p, alpha);
}

// Constraints as rows of a dense matrix: G = A A'.
WorkingSetDual from_vectors(const std::vector<std::vector<double>>& a, std::vector<double> rhs,
                            double C) {
  WorkingSetDual p;
  p.m = static_cast<int32_t>(a.size());
  p.C = C;
  p.rhs = std::move(rhs);
  p.gram.resize(static_cast<size_t>(p.m) * p.m);
  for (int32_t i = 0; i < p.m; i++) {
    for (int32_t j = 0; j < p.m; j++) {
      double dot = 0;
      for (size_t f = 0; f < a[i].size(); f++) dot += a[i][f] * a[j][f];
      p.gram[static_cast<size_t>(i) * p.m + j] = dot;
    }
  }
  return p;
}

// m constraints in d dimensions (d < m: a singular Gram matrix); near > 0 makes
// every constraint a small perturbation of the first few (ill-conditioned).
WorkingSetDual random_problem(int m, int d, double C, double near, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::vector<double>> a(m, std::vector<double>(d));
  std::vector<double> rhs(m);
  for (int i = 0; i < m; i++) {
    for (int f = 0; f < d; f++) {
      a[i][f] = near > 0 && i >= 3 ? a[i % 3][f] + near * normal(generator) : normal(generator);
    }
    rhs[i] = 10 * uniform(generator) - 2;
  }
  return from_vectors(a, rhs, C);
}

struct ConstructedCase {
  const char* name;
  WorkingSetDual problem;
};

std::vector<ConstructedCase> constructed_cases() {
  return {
      {"empty", from_vectors({}, {}, 5.0)},
      {"one_constraint_bound_binds", from_vectors({{1.0, 0.0}}, {100.0}, 2.0)},
      {"one_constraint_interior", from_vectors({{3.0, 4.0}}, {5.0}, 100.0)},
      {"nothing_violated", from_vectors({{1.0}, {2.0}}, {-1.0, -3.0}, 10.0)},
      {"zero_vector_takes_all", from_vectors({{0.0, 0.0}, {1.0, 1.0}}, {1.0, 0.5}, 3.0)},
      {"duplicates",
       from_vectors({{1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0}, {2.0, -1.0}}, {3.0, 3.0, 2.0, 1.0}, 50.0)},
      {"low_rank_sum_free", random_problem(40, 5, 1e6, 0, 1)},
      {"low_rank_sum_binds", random_problem(40, 5, 0.5, 0, 2)},
      {"full_rank", random_problem(30, 60, 3.0, 0, 3)},
      {"nearly_dependent", random_problem(50, 40, 1e3, 1e-6, 4)},
      {"nearly_dependent_sum_binds", random_problem(50, 40, 0.05, 1e-7, 5)},
  };
}

class WorkingSetDualSolve : public SvmTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WorkingSetDualSolve, MeetsOptimalityAndBeatsTheDecomposition) {
  const ConstructedCase c = constructed_cases()[GetParam()];
  const WorkingSetDual& p = c.problem;
  const double tolerance = tolerance_of(p);
  const WorkingSetSolution s = solve_working_set_dual(p, {}, tolerance, kBoundEpsilon);
  ASSERT_TRUE(s.converged) << c.name << ": violation " << s.max_violation;
  EXPECT_LE(working_set_violation(p, s.alpha, kBoundEpsilon), tolerance) << c.name;
  double sum = 0;
  for (int32_t i = 0; i < p.m; i++) {
    EXPECT_GE(s.alpha[i], 0) << c.name;
    sum += s.alpha[i];
  }
  EXPECT_LE(sum, p.C * (1 + 1e-12)) << c.name;
  const double written = decomposition_dual(p, {}, 1e-6);
  EXPECT_GE(s.dual, written - 1e-9 * std::max(1.0, std::fabs(written))) << c.name;
  // Asked for more than rounding resolves, it still ends at that optimum.
  const WorkingSetSolution finest = solve_working_set_dual(p, {}, 0.0, kBoundEpsilon);
  EXPECT_NEAR(finest.dual, s.dual, 1e-9 * std::max(1.0, std::fabs(s.dual))) << c.name;
  // Warm starts (one infeasible) end at the same optimum.
  std::vector<double> start(static_cast<size_t>(p.m), p.C);
  const WorkingSetSolution warm = solve_working_set_dual(p, start, tolerance, kBoundEpsilon);
  EXPECT_TRUE(warm.converged) << c.name;
  EXPECT_NEAR(warm.dual, s.dual, 1e-9 * std::max(1.0, std::fabs(s.dual))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Constructed, WorkingSetDualSolve,
                         ::testing::Range<size_t>(0, constructed_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(constructed_cases()[info.param].name);
                         });

TEST(WorkingSetDualMeasure, CountsTheSlackOnlyBelowTheSumBound) {
  // One constraint with margin 1 at alpha 1 and rhs 3: slack 2.
  const WorkingSetDual p = from_vectors({{1.0}}, {3.0}, 2.0);
  EXPECT_DOUBLE_EQ(working_set_violation(p, {1.0}, kBoundEpsilon), 2.0);
  EXPECT_DOUBLE_EQ(working_set_dual_value(p, {1.0}), 3.0 - 0.5);
  // At the bound a = 2: margin 2, slack 1, tight: no violation.
  EXPECT_DOUBLE_EQ(working_set_violation(p, {2.0}, kBoundEpsilon), 0.0);
}

// Working sets the 1-slack learner met in real trainings (bench/record_working_sets.cpp):
// the slowest solves of the decomposition on the first iterations' codes of the
// separable toy, the README's Austen passages and 20 Newsgroups at K = 20 and
// 100, and a three-topic set of the 60-document problem whose Gram matrix is
// singular, with the dual the decomposition reached from the same start.
struct RecordedProblem {
  std::string name;
  WorkingSetDual problem;
  std::vector<double> start;
  double written_dual = 0;
};

std::vector<RecordedProblem> recorded_problems() {
  std::ifstream in(std::string(CORVANE_FIXTURES) + "/working_sets.txt");
  std::vector<RecordedProblem> problems;
  std::string tag;
  auto read_values = [&](int n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& x : v) in >> x;
    return v;
  };
  while (in >> tag) {
    if (tag != "problem") continue;
    RecordedProblem r;
    in >> r.name >> r.problem.m >> r.problem.C >> r.written_dual;
    const int m = r.problem.m;
    in >> tag;
    r.problem.rhs = read_values(m);
    in >> tag;
    r.start = read_values(m);
    for (int i = 0; i < m; i++) {
      in >> tag;
      const std::vector<double> row = read_values(m);
      r.problem.gram.insert(r.problem.gram.end(), row.begin(), row.end());
    }
    problems.push_back(std::move(r));
  }
  return problems;
}

TEST(RecordedWorkingSets, SolvedAtLeastAsWellAsTheDecomposition) {
  const std::vector<RecordedProblem> problems = recorded_problems();
  ASSERT_GE(problems.size(), 9u) << "fixture working_sets.txt not read";
  for (const RecordedProblem& r : problems) {
    const double tolerance = tolerance_of(r.problem);
    const WorkingSetSolution s =
        solve_working_set_dual(r.problem, r.start, tolerance, kBoundEpsilon);
    EXPECT_TRUE(s.converged) << r.name << ": violation " << s.max_violation;
    EXPECT_LE(s.max_violation, tolerance) << r.name;
    EXPECT_GE(s.dual, r.written_dual - 1e-9 * std::fabs(r.written_dual)) << r.name;
    // Feasible: a Newton step that rounding pushes off the sum bound once
    // reached duals above the optimum on the three-topic set.
    double sum = 0;
    for (double a : s.alpha) {
      EXPECT_GE(a, 0) << r.name;
      sum += a;
    }
    EXPECT_LE(sum, r.problem.C * (1 + 1e-12)) << r.name;
  }
}

}  // namespace
