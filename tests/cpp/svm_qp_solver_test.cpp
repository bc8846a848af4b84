// The QP sub-problem solver: solutions of random convex QPs checked against a
// reference solver written here, the retry policy across calls, and the
// process-wide work areas across aborted calls.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "svm/qp_solver.h"
#include "svm_test_support.h"

namespace {

// The solver's process-wide settings as they stand.
qp_solver_settings settings() {
  return saved_qp_solver_settings();
}

// Sets one of them, as a run that reached that value would have.
template <class Change>
void change_settings(Change change) {
  qp_solver_settings s = saved_qp_solver_settings();
  change(s);
  restore_qp_solver_settings(s);
}

// A QP with its own storage; program() is the record view of it.
struct Problem {
  int32_t n = 0;
  int32_t m = 0;
  std::vector<double> hessian, linear, eq_coef, lower, upper, initial;
  double eq_const = 0;

  quadratic_program program() {
    return quadratic_program{n,
                             m,
                             eq_coef.data(),
                             &eq_const,
                             hessian.data(),
                             linear.data(),
                             initial.data(),
                             lower.data(),
                             upper.data()};
  }
  double objective(const std::vector<double>& x) const {
    double f = 0;
    for (int32_t i = 0; i < n; i++) {
      f += linear[i] * x[i];
      for (int32_t j = 0; j < n; j++) f += 0.5 * x[i] * hessian[i * n + j] * x[j];
    }
    return f;
  }
  std::vector<double> gradient(const std::vector<double>& x) const {
    std::vector<double> g(linear);
    for (int32_t i = 0; i < n; i++) {
      for (int32_t j = 0; j < n; j++) g[i] += hessian[i * n + j] * x[j];
    }
    return g;
  }
  double eq_residual(const std::vector<double>& x) const {
    double r = eq_const;
    for (int32_t i = 0; i < n; i++) r += eq_coef[i] * x[i];
    return r;
  }
};

// Random convex QP: H = G G' with G of `rank` columns (rank < n: linearly
// dependent columns), labels +-1, boxes [lo_i <= 0, C_i], and a feasible start.
Problem random_problem(int32_t n, int32_t m, int32_t rank, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Problem p;
  p.n = n;
  p.m = m;
  std::vector<double> g(static_cast<size_t>(n * rank));
  for (double& v : g) v = normal(rng);
  p.hessian.assign(static_cast<size_t>(n * n), 0.0);
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      for (int32_t k = 0; k < rank; k++) p.hessian[i * n + j] += g[i * rank + k] * g[j * rank + k];
    }
  }
  for (int32_t i = 0; i < n; i++) {
    p.linear.push_back(2.0 * normal(rng));
    p.eq_coef.push_back(uniform(rng) < 0.5 ? -1.0 : 1.0);
    p.lower.push_back(uniform(rng) < 0.7 ? 0.0 : -0.5 * uniform(rng));
    p.upper.push_back(0.5 + 1.5 * uniform(rng));
    const double width = p.upper.back() - p.lower.back();
    p.initial.push_back(p.lower.back() + (uniform(rng) < 0.3 ? 0.0 : uniform(rng) * width));
  }
  p.eq_const = 0;
  if (m == 1) p.eq_const = -p.eq_residual(p.initial);
  return p;
}

// Euclidean projection onto the box, intersected with the equality when m = 1
// (bisection on its multiplier: sum_i y_i clip(z_i - mu y_i) falls with mu).
std::vector<double> project(const Problem& p, const std::vector<double>& z) {
  auto clip = [&](double mu) {
    std::vector<double> x(z);
    for (int32_t i = 0; i < p.n; i++) {
      x[i] = std::clamp(z[i] - mu * (p.m == 1 ? p.eq_coef[i] : 0.0), p.lower[i], p.upper[i]);
    }
    return x;
  };
  if (p.m == 0) return clip(0);
  double low = -1e4, high = 1e4;
  for (int iteration = 0; iteration < 200; iteration++) {
    const double mu = 0.5 * (low + high);
    if (p.eq_residual(clip(mu)) > 0) {
      low = mu;
    } else {
      high = mu;
    }
  }
  return clip(0.5 * (low + high));
}

// Reference optimum: accelerated projected gradient (FISTA) with step 1/L,
// L = the Frobenius norm of H, which bounds its largest eigenvalue.
std::vector<double> reference_solution(const Problem& p) {
  double lipschitz = 1e-12;
  for (double v : p.hessian) lipschitz += v * v;
  lipschitz = std::sqrt(lipschitz);
  std::vector<double> x = project(p, p.initial), y = x;
  double t = 1;
  for (int iteration = 0; iteration < 20000; iteration++) {
    std::vector<double> g = p.gradient(y), z(y);
    for (int32_t i = 0; i < p.n; i++) z[i] -= g[i] / lipschitz;
    std::vector<double> next = project(p, z);
    const double t_next = 0.5 * (1 + std::sqrt(1 + 4 * t * t));
    for (int32_t i = 0; i < p.n; i++) y[i] = next[i] + (t - 1) / t_next * (next[i] - x[i]);
    x = next;
    t = t_next;
  }
  return x;
}

// Largest violation of the KKT conditions at x, minimised over the threshold b
// when there is an equality (so the solver's own b is not trusted).
double kkt_violation(const Problem& p, const std::vector<double>& x) {
  const std::vector<double> g = p.gradient(x);
  const double edge = 1e-9;
  if (p.m == 0) {
    double worst = 0;
    for (int32_t i = 0; i < p.n; i++) {
      if (x[i] < p.upper[i] - edge) worst = std::max(worst, -g[i]);
      if (x[i] > p.lower[i] + edge) worst = std::max(worst, g[i]);
    }
    return worst;
  }
  // g_i - b y_i must be >= 0 below the upper bound and <= 0 above the lower.
  double b_low = -std::numeric_limits<double>::infinity();
  double b_high = std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < p.n; i++) {
    const double y = p.eq_coef[i];
    const double scaled = g[i] / y;  // y = +-1
    const bool raise = x[i]<p.upper[i] - edge, lower = x[i]> p.lower[i] + edge;
    if (y > 0) {
      if (raise) b_high = std::min(b_high, scaled);
      if (lower) b_low = std::max(b_low, scaled);
    } else {
      if (raise) b_low = std::max(b_low, scaled);
      if (lower) b_high = std::min(b_high, scaled);
    }
  }
  return std::max(0.0, 0.5 * (b_low - b_high));
}

class QpSolver : public SvmTest {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    reset_qp_solver_state();
    parm.bound_epsilon = 1e-15;
    parm.qp_size_max = 10;
    parm.feature_count = 100;
  }
  void TearDown() override {
    reset_qp_solver_state();
    SvmTest::TearDown();
  }

  std::vector<double> solve(Problem& p, double* threshold = nullptr) {
    quadratic_program qp = p.program();
    double b = 0;
    double* x = optimize_qp(&qp, &kt_epsilon, parm.qp_size_max, &b, &parm);
    if (threshold != nullptr) *threshold = b;
    return std::vector<double>(x, x + p.n);
  }

  learn_parm parm;
  double kt_epsilon = 1e-4;
};

struct RandomCase {
  int32_t n;
  int32_t m;
  int32_t rank;  // < n: linearly dependent columns
  unsigned seed;
};

class QpRandom : public QpSolver, public ::testing::WithParamInterface<RandomCase> {};

// Every call keeps the bounds and the equality and does not raise the objective;
// repeated from its own result (as the optimiser does) it reaches the optimum.
TEST_P(QpRandom, FeasibleDescentToTheReferenceOptimum) {
  const RandomCase c = GetParam();
  Problem p = random_problem(c.n, c.m, c.rank, c.seed);
  const std::vector<double> reference = reference_solution(p);
  std::vector<double> x;
  for (int call = 0; call < 300; call++) {
    x = solve(p);
    for (int32_t i = 0; i < p.n; i++) {
      ASSERT_GE(x[i], p.lower[i]) << "call " << call << " variable " << i;
      ASSERT_LE(x[i], p.upper[i]) << "call " << call << " variable " << i;
    }
    if (p.m == 1) {
      ASSERT_LE(std::fabs(p.eq_residual(x)), 1e-5) << "call " << call;
    }
    // The equality holds within 1e-5 only, which may cost that much objective.
    const double f_start = p.objective(p.initial);
    ASSERT_LE(p.objective(x), f_start + 1e-5 * (1 + std::fabs(f_start))) << "call " << call;
    p.initial = x;
  }
  const double f_ref = p.objective(reference);
  EXPECT_NEAR(p.objective(x), f_ref, 1e-5 * (1 + std::fabs(f_ref)));
  EXPECT_LE(kkt_violation(p, x), 10 * kt_epsilon);
}

std::vector<RandomCase> random_cases() {
  std::vector<RandomCase> cases;
  unsigned seed = 1;
  for (int32_t n : {1, 2, 3, 5, 8, 10}) {
    for (int32_t m : {0, 1}) {
      cases.push_back({n, m, n + 3, seed++});
      if (n >= 3) cases.push_back({n, m, n - 2, seed++});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, QpRandom, ::testing::ValuesIn(random_cases()),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           const RandomCase& c = info.param;
                           return "n" + std::to_string(c.n) + "_m" + std::to_string(c.m) +
                                  (c.rank < c.n ? "_dependent" : "_full");
                         });

// One full solve of a well-conditioned problem is optimal and its threshold is
// the equality's multiplier: g_i - b y_i vanishes on every free variable.
TEST_F(QpSolver, OneSolveIsOptimalWithItsThreshold) {
  Problem p = random_problem(6, 1, 9, 77);
  double b = 0;
  const std::vector<double> x = solve(p, &b);
  EXPECT_EQ(settings().smallroundcount, 0);  // the first solve was kept
  EXPECT_LE(kkt_violation(p, x), kt_epsilon);
  const std::vector<double> g = p.gradient(x);
  int32_t free_variables = 0;
  for (int32_t i = 0; i < p.n; i++) {
    if (x[i] > p.lower[i] + 1e-9 && x[i] < p.upper[i] - 1e-9) {
      free_variables++;
      EXPECT_NEAR(g[i] - b * p.eq_coef[i], 0.0, kt_epsilon) << "variable " << i;
    }
  }
  EXPECT_GT(free_variables, 0);
}

// A hand-made problem: n variables, H = identity scaled by `diagonal`.
Problem diagonal_problem(int32_t n, int32_t m, double diagonal) {
  Problem p;
  p.n = n;
  p.m = m;
  p.hessian.assign(static_cast<size_t>(n * n), 0.0);
  for (int32_t i = 0; i < n; i++) {
    p.hessian[i * n + i] = diagonal;
    p.linear.push_back(-1.0 - 0.1 * i);
    p.eq_coef.push_back(i % 2 == 0 ? 1.0 : -1.0);
    p.lower.push_back(0.0);
    p.upper.push_back(1.0);
    p.initial.push_back(0.25);
  }
  if (m == 1) p.eq_const = -p.eq_residual(p.initial);
  return p;
}

// Runs optimize_hildreth_despo as optimize_qp's first solve would.
int32_t solve_once(Problem& p, std::vector<double>& x, std::vector<int32_t>& dependent,
                   double* progress, int32_t budget = 200, int32_t two_var_only = 0,
                   double kt_epsilon = 1e-4) {
  x.assign(static_cast<size_t>(p.n), -7.0);
  dependent.assign(static_cast<size_t>(p.n), 0);
  std::vector<double> dual_values(2 * static_cast<size_t>(p.n + 1), 0.0);
  const size_t n = static_cast<size_t>(p.n);
  std::vector<double> scratch(2 * n * n + 4 * (n + 1) * (n + 1) + 4 * (n + 1) + 6 * n + 1);
  return optimize_hildreth_despo(p.n, p.m, settings().opt_precision, kt_epsilon, 1e-15, budget,
                                 two_var_only, two_var_only, settings().lindep_sensitivity,
                                 p.hessian.data(), p.linear.data(), p.eq_coef.data(), &p.eq_const,
                                 p.lower.data(), p.upper.data(), x.data(), p.initial.data(),
                                 dual_values.data(), dependent.data(), scratch.data(), progress);
}

TEST_F(QpSolver, SingleFreeVariableReturnsItsStartAndForcesTheTwoVariableSolve) {
  Problem p = diagonal_problem(1, 1, 1.0);
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 123.0;
  EXPECT_EQ(solve_once(p, x, dependent, &progress), QP_SINGLE_VARIABLE);
  EXPECT_EQ(x[0], p.initial[0]);
  EXPECT_EQ(progress, 123.0);  // not written

  EXPECT_EQ(solve(p)[0], p.initial[0]);
  EXPECT_EQ(settings().smallroundcount, 1);
  EXPECT_EQ(settings().precision_violations, 0);
}

// When the pair has identical quadratic terms and equal labels, b1 rises and
// b2 falls by the same step until one meets its bound, before any sweep.
TEST_F(QpSolver, IdenticalPairMovesAlongTheEqualityBeforeAnySweep) {
  Problem p;
  p.n = 2;
  p.m = 1;
  p.hessian = {1, 1, 1, 1};
  p.linear = {-1, 0};
  p.eq_coef = {1, 1};
  p.lower = {0, 0};
  p.upper = {1, 1};
  p.initial = {0.2, 0.5};
  p.eq_const = -0.7;
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 0;
  EXPECT_EQ(solve_once(p, x, dependent, &progress, /*budget=*/0), QP_SOLVED);
  EXPECT_DOUBLE_EQ(x[0], 0.7);
  EXPECT_DOUBLE_EQ(x[1], 0.0);
  EXPECT_DOUBLE_EQ(progress, p.objective(p.initial) - p.objective(x));
}

// A problem on [0, hi] with the equality holding at its start.
Problem literal_problem(int32_t m, std::vector<double> hessian, std::vector<double> linear,
                        std::vector<double> eq_coef, std::vector<double> upper,
                        std::vector<double> initial) {
  Problem p;
  p.n = static_cast<int32_t>(linear.size());
  p.m = m;
  p.hessian = std::move(hessian);
  p.linear = std::move(linear);
  p.eq_coef = std::move(eq_coef);
  p.lower.assign(static_cast<size_t>(p.n), 0.0);
  p.upper = std::move(upper);
  p.initial = std::move(initial);
  if (m == 1) p.eq_const = -p.eq_residual(p.initial);
  return p;
}

struct PairCase {
  const char* name;
  std::vector<double> hessian, linear, eq_coef;
  std::vector<double> expected;
};

void PrintTo(const PairCase& c, std::ostream* os) {
  *os << c.name;
}

class QpPairCorrection : public QpSolver, public ::testing::WithParamInterface<PairCase> {};

// The other corrections of a pair whose block stays singular under the
// stiffening: the start moves along the equality until one variable meets its
// bound, and that is the result, with no sweep.
TEST_P(QpPairCorrection, MovesAlongTheEqualityToABound) {
  const PairCase& c = GetParam();
  Problem p = literal_problem(1, c.hessian, c.linear, c.eq_coef, {1, 1}, {0.25, 0.5});
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 0;
  EXPECT_EQ(solve_once(p, x, dependent, &progress, /*budget=*/0), QP_SOLVED);
  EXPECT_EQ(x, c.expected);
  EXPECT_DOUBLE_EQ(progress, p.objective(p.initial) - p.objective(x));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QpPairCorrection,
    ::testing::Values(
        // y = -1 -1: b1 = 1, b2 = 0, and p1 > p2 lowers b1, raises b2.
        PairCase{"identical_lowers_b1", {1, 1, 1, 1}, {-1, 0}, {-1, -1}, {0.75, 0}},
        PairCase{"opposite_raises_both", {1, -1, -1, 1}, {-1, -0.5}, {1, -1}, {0.75, 1}},
        PairCase{"opposite_lowers_both", {1, -1, -1, 1}, {0.5, 1}, {1, -1}, {0, 0.25}}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// Without an equality a two-variable solve frees one variable: b1 (the
// steepest descent) when smallroundcount is even, b2 when it is odd.
TEST_F(QpSolver, TwoVariableSolveWithoutEqualityAlternatesItsFreeVariable) {
  Problem p = diagonal_problem(4, 0, 2.0);
  p.linear = {-3.0, 0.5, -0.2, 4.0};  // gradient at 0.25: b1 = 0, b2 = 3
  p.eq_coef = {1, 1, 1, 1};
  for (int32_t count : {0, 1, 2}) {
    change_settings([count](qp_solver_settings& s) { s.smallroundcount = count; });
    std::vector<double> x;
    std::vector<int32_t> dependent;
    double progress = 0;
    EXPECT_EQ(solve_once(p, x, dependent, &progress, 200, 1), QP_SOLVED);
    const int32_t free_variable = count % 2 == 0 ? 0 : 3;
    for (int32_t i = 0; i < p.n; i++) {
      EXPECT_EQ(dependent[i], i == free_variable ? 0 : 1) << "count " << count << " i " << i;
      if (i != free_variable) {
        EXPECT_EQ(x[i], p.initial[i]);
      }
    }
    EXPECT_NEAR(x[free_variable], std::clamp(-p.linear[free_variable] / 2.0, 0.0, 1.0), 1e-6);
  }
}

TEST_F(QpSolver, WithoutEqualityTheThresholdIsZero) {
  Problem p = diagonal_problem(3, 0, 1.0);
  double b = 5;
  solve(p, &b);
  EXPECT_EQ(b, 0.0);
}

// Every 31st call runs the two-variable solve although the first one solved.
TEST_F(QpSolver, EveryThirtyFirstCallRunsTheTwoVariableSolve) {
  Problem p = diagonal_problem(4, 1, 1.0);
  for (int32_t call = 1; call <= 62; call++) {
    solve(p);  // always from the same start: the first solve makes progress
    EXPECT_EQ(settings().smallroundcount, call / 31) << "call " << call;
  }
  EXPECT_EQ(settings().roundnumber, 62);
}

// A start that is already optimal makes no progress, which forces it as well.
TEST_F(QpSolver, NoProgressForcesTheTwoVariableSolve) {
  Problem p = diagonal_problem(4, 1, 1.0);
  p.initial = solve(p);
  ASSERT_EQ(settings().smallroundcount, 0);
  solve(p);
  EXPECT_EQ(settings().smallroundcount, 1);
}

// A NaN objective at a solved sub-problem (here through the linear term of a
// variable held fixed) fails the progress test and forces the two-variable solve.
TEST_F(QpSolver, NanProgressForcesTheTwoVariableSolve) {
  Problem p = diagonal_problem(3, 0, 1.0);
  p.hessian[2 * 3 + 2] = 0;  // variable 2 is dependent
  p.linear[2] = std::nan("");
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 0;
  ASSERT_EQ(solve_once(p, x, dependent, &progress), QP_SOLVED);
  ASSERT_TRUE(std::isnan(progress));
  solve(p);
  EXPECT_EQ(settings().smallroundcount, 1);
}

// A NaN solution: the threshold is 0, the dependence threshold doubles after
// each solve, qp_size_max shrinks by one and the start point is returned.
TEST_F(QpSolver, NotANumberRaisesTheDependenceThreshold) {
  Problem p = diagonal_problem(3, 1, 1.0);
  p.linear[0] = std::nan("");
  double b = 5;
  const std::vector<double> x = solve(p, &b);
  EXPECT_EQ(b, 0.0);
  EXPECT_DOUBLE_EQ(settings().lindep_sensitivity, 4e-8);
  EXPECT_EQ(parm.qp_size_max, 9);
  EXPECT_EQ(settings().precision_violations, 2);
  EXPECT_EQ(x, p.initial);
}

TEST_F(QpSolver, ExhaustedTwoVariableSolveRaisesTheSweepBudget) {
  Problem p = diagonal_problem(3, 1, 1.0);
  change_settings([](qp_solver_settings& s) { s.maxiter = 0; });  // no sweep at all
  solve(p);
  EXPECT_EQ(settings().maxiter, 100);
  EXPECT_EQ(settings().precision_violations, 1);
}

// A pair whose kernel values, rounded to single precision, leave its 2x2 block
// slightly indefinite (from a 1-slack run that never finished): along the
// equality it is strongly convex, so repeated solves must reach the optimum
// instead of failing the same way every time.
TEST_F(QpSolver, RoundedIndefinitePairStillReachesTheOptimum) {
  Problem p;
  p.n = 2;
  p.m = 1;
  p.hessian = {14.952136993408203, -4.6334409713745117, -4.6334409713745117, 1.4358330965042114};
  p.linear = {-0.333333, -0.666666};
  p.eq_coef = {1, 1};
  p.eq_const = -4.667;
  p.lower = {0, 0};
  p.upper = {6, 6};
  p.initial = {0, 4.667};
  // Along x0 = t, x1 = 4.667 - t the objective is a parabola in t.
  const double curvature = p.hessian[0] + p.hessian[3] - 2 * p.hessian[1];
  const double slope = p.linear[0] - p.linear[1] + (p.hessian[1] - p.hessian[3]) * 4.667;
  const double t_best = std::clamp(-slope / curvature, 0.0, 4.667);
  std::vector<double> x = p.initial;
  for (int round = 0; round < 5; round++) {
    const double before = p.objective(x);
    x = solve(p);
    EXPECT_LE(p.objective(x), before + 1e-9) << "round " << round;
    EXPECT_NEAR(p.eq_residual(x), 0.0, 1e-6) << "round " << round;
    p.initial = x;
  }
  EXPECT_NEAR(x[0], t_best, 1e-3);
}

// A pair block that single-precision rounding left barely positive definite
// (det 3.9e-8 against h11 h22 = 0.33: two parallel joint constraints of a
// 1-slack run on six documents). Along the equality it is strongly convex, but
// unstiffened its dual needs some 1e8 sweeps: every call failed, raised the
// budget and started over, for 80 s of training. Both orders of the pair, since
// the ratio test of the stiffening sees 1.9e-8 in one and 7.5e-7 in the other.
struct NearlySingularPairCase {
  const char* name;
  std::vector<double> hessian, linear, initial;
};

void PrintTo(const NearlySingularPairCase& c, std::ostream* os) {
  *os << c.name;
}

class QpNearlySingularPair : public QpSolver,
                             public ::testing::WithParamInterface<NearlySingularPairCase> {};

TEST_P(QpNearlySingularPair, PairSingularWithinRoundingIsSolvedInOneCall) {
  const NearlySingularPairCase& c = GetParam();
  Problem p;
  p.n = 2;
  p.m = 1;
  p.hessian = c.hessian;
  p.linear = c.linear;
  p.eq_coef = {1, 1};
  p.eq_const = -6;
  p.lower = {0, 0};
  p.upper = {6, 6};
  p.initial = c.initial;
  // Along x0 = t, x1 = 6 - t the objective is a parabola in t.
  const double curvature = p.hessian[0] + p.hessian[3] - 2 * p.hessian[1];
  const double slope = p.linear[0] - p.linear[1] + (p.hessian[1] - p.hessian[3]) * 6;
  const double t_best = std::clamp(-slope / curvature, 0.0, 6.0);
  const std::vector<double> x = solve(p);
  EXPECT_NEAR(x[0], t_best, 1e-6);
  EXPECT_NEAR(p.eq_residual(x), 0.0, 1e-6);
  // No failure reached the retry policy.
  EXPECT_EQ(settings().maxiter, 200);
  EXPECT_EQ(settings().precision_violations, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QpNearlySingularPair,
    ::testing::Values(NearlySingularPairCase{"steep_variable_second",
                                             {0.091216925531625748, -0.57573515176773071,
                                              -0.57573515176773071, 3.6338760852813721},
                                             {-0.99999999954570462, -0.49999992270366533},
                                             {6, 0}},
                      NearlySingularPairCase{"steep_variable_first",
                                             {3.6338760852813721, -0.57573515176773071,
                                              -0.57573515176773071, 0.091216925531625748},
                                             {-0.50000000711814918, -0.99999998756699082},
                                             {0.93532502767629921, 5.0646749723237008}}),
    [](const ::testing::TestParamInfo<NearlySingularPairCase>& info) {
      return std::string(info.param.name);
    });

struct PinnedCase {
  const char* name;
  int32_t m;
  double kt_epsilon;
  int32_t budget;
  int32_t two_var_only;
  std::vector<double> hessian, linear, eq_coef, upper, initial;
  int32_t result;
  std::vector<double> primal;
};

void PrintTo(const PinnedCase& c, std::ostream* os) {
  *os << c.name;
}

class QpPinnedBits : public QpSolver, public ::testing::WithParamInterface<PinnedCase> {};

std::string hex(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// Training must give the same model after any rework of the solver. These
// solves take the paths whose changes stay within the other tests' tolerances
// (the rounds that lower the precision and extend the budget, the adaptive and
// the final clipping widths, both stiffening constants), so their results are
// pinned to the bit. The inputs are multiples of 1/4, exact in binary; a
// deliberate change of the arithmetic takes the new values from the failure.
TEST_P(QpPinnedBits, SolveKeepsItsBits) {
  const PinnedCase& c = GetParam();
  Problem p = literal_problem(c.m, c.hessian, c.linear, c.eq_coef, c.upper, c.initial);
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 0;
  EXPECT_EQ(solve_once(p, x, dependent, &progress, c.budget, c.two_var_only, c.kt_epsilon),
            c.result);
  for (int32_t i = 0; i < p.n; i++) {
    EXPECT_EQ(hex(x[i]), hex(c.primal[i])) << "variable " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QpPinnedBits,
    ::testing::Values(
        PinnedCase{"flat_variable_exhausts_the_rounds",
                   1,
                   1e-9,
                   200,
                   0,
                   {0, 0, 0, 0, 5.5, -2, 0, -2, 2.75},
                   {-0.75, 0.75, 0.75},
                   {-1, -1, -1},
                   {1, 2, 2},
                   {0.75, 1, 1},
                   QP_ITERATIONS_EXHAUSTED,
                   {0x1p+0, 0x1.5b6db6ab4f1dcp-1, 0x1.1249246c4bef1p+0}},
        PinnedCase{
            "duplicate_pair_in_a_two_variable_solve",
            1,
            1e-9,
            200,
            1,
            {1.5, -0.75, 1, 1, -0.75, 4.75, 0.75, 0.75, 1, 0.75, 4.25, 4.25, 1, 0.75, 4.25, 4.25},
            {-0.75, 0.5, 1, -0.25},
            {-1, 1, -1, 1},
            {1, 2, 2, 2},
            {0.5, 0.5, 0.25, 1},
            QP_SOLVED,
            {0x1p-1, 0x1p-1, 0x0p+0, 0x1.7ffffffefd17p-1}},
        PinnedCase{"no_equality_exhausted_next_to_a_bound",
                   0,
                   1e-6,
                   200,
                   0,
                   {3.75, 2.5, 2.75, 3, 2.5, 6.5, 1.75, 6, 2.75, 1.75, 2.5, 2, 3, 6, 2, 5.75},
                   {0.25, 1, 0, -0.25},
                   {1, 1, 1, 1},
                   {2, 2, 2, 2},
                   {1, 0, 1, 0},
                   QP_ITERATIONS_EXHAUSTED,
                   {0x1.41105ee704f8p-1, 0x0p+0, 0x1.af6a0b2cccp-8, 0x1p-45}},
        PinnedCase{"clip_width_from_a_lower_bound",
                   1,
                   1e-6,
                   200,
                   0,
                   {0, 0,    0, 0,    0, 0, 1, -0.5, -0.5, 0,    0, -0.5, 6.75,
                    2, 2.25, 0, -0.5, 2, 3, 0, 0,    0,    2.25, 0, 4.75},
                   {-0.75, -0.25, 0.25, -0.75, -1},
                   {-1, -1, -1, -1, 1},
                   {1, 1, 1, 1, 1},
                   {0.25, 0.75, 0.5, 1, 0.5},
                   QP_SOLVED,
                   {0x1p-2, 0x1p+0, 0x0p+0, 0x1.7fffec610ad97p-1, 0x1.5a8a08ea16f6ap-22}},
        PinnedCase{"clip_width_from_an_upper_bound",
                   0,
                   1e-4,
                   12,
                   0,
                   {0.75, 1, 0.25, 1, 2, 1.5, 0.25, 1.5, 2.25},
                   {-1, 0.5, 0.75},
                   {1, 1, -1},
                   {1, 2, 2},
                   {0.75, 0, 0.25},
                   QP_SOLVED,
                   {0x1p+0, 0x0p+0, 0x0p+0}}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

// The 51st counted violation multiplies the caller's tolerance by 10, once.
TEST_F(QpSolver, FiftyFirstViolationRelaxesTheTolerance) {
  verbosity = 1;
  Problem p = diagonal_problem(3, 1, 1.0);
  auto violate_once = [&] {
    // The two-variable solve exhausts its budget: one violation.
    change_settings([](qp_solver_settings& s) { s.maxiter = 0; });
    solve(p);
  };
  for (int call = 0; call < 50; call++) violate_once();
  EXPECT_EQ(settings().precision_violations, 50);
  EXPECT_EQ(host_capture::console(), "");
  EXPECT_DOUBLE_EQ(kt_epsilon, 1e-4);
  violate_once();
  EXPECT_EQ(settings().precision_violations, 0);
  EXPECT_DOUBLE_EQ(kt_epsilon, 1e-3);
  EXPECT_EQ(host_capture::console(), "\nWARNING: Relaxing epsilon on KT-Conditions (0.001000).\n");
}

struct FeatureCase {
  int32_t feature_count;
  int32_t qp_size_max;
};

class QpFewFeatures : public QpSolver, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(QpFewFeatures, LowerTheSubProblemSize) {
  parm.feature_count = GetParam().feature_count;
  Problem p = diagonal_problem(2, 1, 1.0);
  solve(p);
  EXPECT_EQ(parm.qp_size_max, GetParam().qp_size_max);
}

INSTANTIATE_TEST_SUITE_P(Table, QpFewFeatures,
                         ::testing::Values(FeatureCase{0, 2}, FeatureCase{1, 2}, FeatureCase{5, 5},
                                           FeatureCase{10, 10}, FeatureCase{50, 10}));

TEST_F(QpSolver, OtherEqualityCountsAreReportedOnTheErrorStream) {
  const int32_t n = 1, m = 2, big_n = 2 * (n + m);
  std::vector<double> h = {1}, c = {-1}, y = {1}, e = {0}, lo = {0}, hi = {1}, x = {0};
  std::vector<double> matrix(big_n * big_n), linear(big_n), inverse = {1}, dual_values(big_n),
                                                            previous(big_n), temp(n);
  solve_dual(n, m, 1e-5, 1e-4, 200, h.data(), c.data(), y.data(), e.data(), lo.data(), hi.data(),
             x.data(), matrix.data(), linear.data(), inverse.data(), dual_values.data(),
             previous.data(), temp.data(), 0);
  EXPECT_EQ(host_capture::errors(), "SOLVE DUAL: inappropriate number of eq-constrains!\n");
}

// The work areas live for the process: the clean-up after an aborted call must
// not free them, and a later, larger problem grows them with the counters kept.
TEST_F(QpSolver, WorkAreasSurviveAnAbortedCallAndGrow) {
  Problem small = random_problem(3, 1, 6, 5);
  parm.qp_size_max = 3;  // the capacity of the first call
  const std::string message = fatal_message([&] {
    double* scratch = static_cast<double*>(my_malloc(64));  // the call's own memory
    scratch[0] = 1;
    solve(small);
    host::fatal("aborted");
  });
  ASSERT_EQ(message, "aborted");
  svm_memory_release_all();  // what an entry point does after the error

  parm.qp_size_max = 10;
  Problem large = random_problem(10, 1, 13, 6);
  const std::vector<double> reference = reference_solution(large);
  std::vector<double> x;
  for (int call = 0; call < 100; call++) {
    x = solve(large);
    large.initial = x;
  }
  EXPECT_EQ(settings().roundnumber, 101);
  EXPECT_NEAR(large.objective(x), large.objective(reference), 1e-5);
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

TEST_F(QpSolver, LinvertInvertsTheIndependentPart) {
  // Row 2 is row 0 + row 1: dependent.
  std::vector<double> a = {4, 1, 5, 1, 3, 4, 5, 4, 9};
  const std::vector<double> original = a;
  std::vector<double> inverse(9);
  std::vector<int32_t> dependent = {0, 0, 0};
  linvert_matrix(a.data(), 3, inverse.data(), 1e-8, dependent.data());
  EXPECT_EQ(dependent, (std::vector<int32_t>{0, 0, 1}));
  for (int32_t i = 0; i < 2; i++) {
    for (int32_t j = 0; j < 2; j++) {
      double product = 0;
      for (int32_t k = 0; k < 2; k++) product += original[i * 3 + k] * inverse[k * 3 + j];
      EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
    }
  }
}

TEST_F(QpSolver, MatrixHelpers) {
  std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  lswitchrk_matrix(a.data(), 3, 0, 2);
  EXPECT_EQ(a, (std::vector<double>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  std::vector<double> h = {2, 1, 1, 4}, c = {-1, 3}, x = {0.5, -2};
  EXPECT_DOUBLE_EQ(calculate_qp_objective(2, h.data(), c.data(), x.data()),
                   0.5 * (2 * 0.25 + 2 * 1 * 0.5 * -2 + 4 * 4) + (-0.5 - 6));
  lprint_matrix(h.data(), 2);
  EXPECT_EQ(host_capture::console(), " 2.00  1.00 \n 1.00  4.00 \n\n");
}

TEST_F(QpSolver, DumpsTheProblemAndTheResultAtVerbosityFour) {
  verbosity = 4;
  Problem p = diagonal_problem(2, 1, 1.0);
  solve(p);
  const std::string& out = host_capture::console();
  EXPECT_EQ(
      out.rfind("\n\n-1.000000: 1.000000 0.000000 : a=0.2500000000 < 1.000000: y=1.000000\n", 0),
      0u)
      << out;
  EXPECT_NE(out.find("EQ: 1.000000*x0 + -1.000000*x1 = 0.000000\n\n"), std::string::npos);
  EXPECT_NE(out.find(": nonopti=0: y=1.000000\n"), std::string::npos);
  EXPECT_NE(out.find("\nb="), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 19), " smallroundcount=0 ");
}

}  // namespace

// A pair just outside the stiffening margin takes hundreds of thousands of
// sweeps: one solve must still listen for a stop while it sweeps.
TEST_F(QpSolver, ALongSolveStopsAtAnInterruptWhileItSweeps) {
  Problem p;
  p.n = 2;
  p.m = 1;
  const double h11 = 0.0912, h22 = 3.634;
  const double h12 = -std::sqrt(h11 * h22 * (1 - 2e-6));
  p.hessian = {h11, h12, h12, h22};
  p.linear = {-1.0, -0.5};
  p.eq_coef = {1, 1};
  p.eq_const = -6;
  p.lower = {0, 0};
  p.upper = {6, 6};
  p.initial = {6, 0};
  std::vector<double> x;
  std::vector<int32_t> dependent;
  double progress = 0;
  host_capture::interrupt_after(0);
  EXPECT_THROW(solve_once(p, x, dependent, &progress, 1 << 24, 1), host::Interrupted);
  host_capture::interrupt_after(-1);
  // Left alone, the same solve ends by itself.
  EXPECT_NO_THROW(solve_once(p, x, dependent, &progress, 1 << 24, 1));
}
