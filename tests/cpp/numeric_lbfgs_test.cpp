// The L-BFGS minimiser driven the way dictionary learning drives it: evaluate,
// call, repeat while the status asks for an evaluation. Convergence on a
// quadratic and on Rosenbrock's function in small and large n, the search
// direction against an independent two-loop recursion, the first trial steps,
// restarts, the error codes with their messages, and ddot/daxpy.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_capture.h"
#include "numeric/block_ops.h"
#include "numeric/lbfgs.h"
#include "thread_count_scope.h"

namespace {

using Vec = std::vector<double>;
using Objective = std::function<double(const Vec& x, Vec& g)>;

// Exposes the state the properties below are stated in.
struct ProbedLbfgs : CLBFGSCPP {
  using CLBFGSCPP::first_step;
  using CLBFGSCPP::iteration;
  using CLBFGSCPP::next_slot;
  using CLBFGSCPP::search_evals;
  using CLBFGSCPP::stp;
  using CLBFGSCPP::work;
};

double norm(const Vec& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

double dot(const Vec& a, const Vec& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Separable quadratic: sum_i c_i (x_i - t_i)^2 / 2 with curvatures 1..10.
double curvature(size_t i) {
  return 1 + 1.5 * static_cast<double>(i % 7);
}
double target(size_t i) {
  return std::sin(static_cast<double>(i) + 1);
}

double quadratic(const Vec& x, Vec& g) {
  double f = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - target(i);
    g[i] = curvature(i) * d;
    f += 0.5 * curvature(i) * d * d;
  }
  return f;
}

// Extended Rosenbrock: independent pairs (x_{2j}, x_{2j+1}), minimiser all ones.
double rosenbrock(const Vec& x, Vec& g) {
  double f = 0;
  for (size_t i = 0; i + 1 < x.size(); i += 2) {
    const double a = 1 - x[i], b = x[i + 1] - x[i] * x[i];
    g[i] = -2 * a - 400 * x[i] * b;
    g[i + 1] = 200 * b;
    f += a * a + 100 * b * b;
  }
  return f;
}

// -H g by the textbook two-loop recursion over pairs (oldest first), with
// H0 = (s.y / y.y) of the newest pair.
Vec two_loop_direction(const std::deque<std::pair<Vec, Vec>>& pairs, const Vec& g) {
  Vec q = g;
  std::vector<double> alpha(pairs.size());
  for (size_t k = pairs.size(); k-- > 0;) {
    const Vec& s = pairs[k].first;
    const Vec& y = pairs[k].second;
    alpha[k] = dot(s, q) / dot(y, s);
    for (size_t i = 0; i < q.size(); ++i) q[i] -= alpha[k] * y[i];
  }
  const Vec& s_new = pairs.back().first;
  const Vec& y_new = pairs.back().second;
  const double gamma = dot(s_new, y_new) / dot(y_new, y_new);
  for (double& v : q) v *= gamma;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Vec& s = pairs[k].first;
    const Vec& y = pairs[k].second;
    const double beta = dot(y, q) / dot(y, s);
    for (size_t i = 0; i < q.size(); ++i) q[i] += (alpha[k] - beta) * s[i];
  }
  for (double& v : q) v = -v;
  return q;
}

struct Outcome {
  int iflag = 0;
  int evaluations = 0;
  Vec x;
  double final_gradient_test = 0;  // |g| / max(1, |x|) at the final x
};

// Minimises from x0 with m pairs, no caller diagonal, eps 1e-5 and xtol 1e-16.
// With check_steps, every new line search is checked: its first trial step and
// its direction against the independent recursion.
Outcome minimise(ProbedLbfgs& solver, const Objective& objective, Vec x0, int m, bool check_steps) {
  const int n = static_cast<int>(x0.size());
  Outcome out;
  out.x = std::move(x0);
  Vec g(n), diag(n);
  int iprint[2] = {-1, 0};
  std::deque<std::pair<Vec, Vec>> pairs;
  Vec accepted_x, accepted_g;
  const double* work_seen = nullptr;
  do {
    const double f = objective(out.x, g);
    ++out.evaluations;
    const Vec x_in = out.x;
    solver.lbfgs(n, m, out.x.data(), f, g.data(), false, diag.data(), iprint, 1e-5, 1e-16,
                 &out.iflag);
    if (work_seen == nullptr) work_seen = solver.work.data();
    EXPECT_EQ(solver.work.data(), work_seen) << "work reallocated";
    EXPECT_EQ(solver.work.size(), static_cast<size_t>(n * (2 * m + 1) + 2 * m));

    if (check_steps && out.iflag == 1 && solver.search_evals == 0) {
      // A new line search began at the point just passed in.
      if (!accepted_x.empty()) {
        Vec s(n), y(n);
        for (int i = 0; i < n; ++i) s[i] = x_in[i] - accepted_x[i], y[i] = g[i] - accepted_g[i];
        pairs.emplace_back(s, y);
        if (static_cast<int>(pairs.size()) > m) pairs.pop_front();
      }
      accepted_x = x_in;
      accepted_g = g;
      if (solver.iteration == 1) {
        EXPECT_EQ(solver.stp, 1 / norm(g));
        EXPECT_EQ(solver.first_step, 1 / norm(g));
        for (int i = 0; i < n; ++i) EXPECT_EQ(out.x[i], x_in[i] - solver.stp * g[i]);
      } else {
        EXPECT_EQ(solver.stp, 1.0) << "iteration " << solver.iteration;
        const Vec expected = two_loop_direction(pairs, g);
        Vec taken(n);
        for (int i = 0; i < n; ++i) taken[i] = out.x[i] - x_in[i];
        Vec error(n);
        for (int i = 0; i < n; ++i) error[i] = taken[i] - expected[i];
        EXPECT_LE(norm(error), 1e-6 * norm(expected)) << "iteration " << solver.iteration;
      }
    }
  } while (out.iflag == 1 && out.evaluations < 20000);
  objective(out.x, g);
  out.final_gradient_test = norm(g) / std::max(1.0, norm(out.x));
  return out;
}

struct ConvergenceCase {
  const char* name;
  Objective objective;
  int n;
  int m;
  double start;     // every coordinate, or (-1.2, 1) pairs for Rosenbrock
  double accuracy;  // max |x_i - minimiser_i| required
  bool is_rosenbrock;
};

class Convergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(Convergence, ReachesTheToleranceWithEveryStepAsBuilt) {
  const ConvergenceCase& c = GetParam();
  Vec x0(c.n, c.start);
  if (c.is_rosenbrock)
    for (int i = 0; i < c.n; ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
  ProbedLbfgs solver;
  const Outcome out = minimise(solver, c.objective, x0, c.m, true);
  ASSERT_EQ(out.iflag, 0);
  EXPECT_LE(out.final_gradient_test, 1e-5);
  for (int i = 0; i < c.n; ++i) {
    const double minimiser = c.is_rosenbrock ? 1.0 : target(i);
    ASSERT_NEAR(out.x[i], minimiser, c.accuracy) << "coordinate " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Problems, Convergence,
    ::testing::Values(ConvergenceCase{"quadratic_n2", quadratic, 2, 5, 3.0, 1e-4, false},
                      ConvergenceCase{"quadratic_n1000", quadratic, 1000, 5, 3.0, 1e-3, false},
                      ConvergenceCase{"rosenbrock_n2", rosenbrock, 2, 5, 0, 1e-3, true},
                      ConvergenceCase{"rosenbrock_n2_m3", rosenbrock, 2, 3, 0, 1e-3, true},
                      ConvergenceCase{"rosenbrock_n1000", rosenbrock, 1000, 5, 0, 1e-3, true}),
    [](const ::testing::TestParamInfo<ConvergenceCase>& info) { return info.param.name; });

// Runs lbfgs once and returns what it threw (owned), or null.
std::unique_ptr<ExceptionWithIflag> call_expecting_throw(CLBFGSCPP& solver, int n, int m, double* x,
                                                         double f, double* g, bool diagco,
                                                         double* diag, int* iflag) {
  try {
    solver.lbfgs(n, m, x, f, g, diagco, diag, nullptr, 1e-5, 1e-16, iflag);
  } catch (ExceptionWithIflag* e) {
    return std::unique_ptr<ExceptionWithIflag>(e);
  }
  return nullptr;
}

TEST(Lbfgs, ImproperSizesThrowCodeMinus3) {
  const struct { int n, m; } cases[] = {{0, 5}, {5, 0}, {-2, 5}, {3, -1}};
  for (const auto& c : cases) {
    Vec x(8, 1), g(8, 1), diag(8, 1);
    int iflag = 0;
    CLBFGSCPP solver;
    auto e =
        call_expecting_throw(solver, c.n, c.m, x.data(), 1, g.data(), false, diag.data(), &iflag);
    ASSERT_NE(e, nullptr) << c.n << ", " << c.m;
    EXPECT_EQ(iflag, -3);
    EXPECT_EQ(e->iflag, -3);
    EXPECT_EQ(e->message, L"Improper input parameters  (n or m are not positive.)");
    EXPECT_EQ(e->toString(), L"Error");
  }
}

TEST(Lbfgs, NonPositiveDiagonalThrowsCodeMinus2WithItsOneBasedIndex) {
  CLBFGSCPP solver;
  Vec x{1, 2, 3, 4}, g{1, 1, 1, 1}, diag{1, 0.5, 0, -1};
  int iflag = 0;
  auto e = call_expecting_throw(solver, 4, 5, x.data(), 1, g.data(), true, diag.data(), &iflag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(iflag, -2);
  EXPECT_EQ(e->iflag, -2);
  EXPECT_EQ(e->message,
            L"The 3-th diagonal element of the inverse hessian approximation is not positive.");
}

// With diagco the caller is asked for the diagonal from the second iteration
// on; the exact inverse Hessian of a separable quadratic is accepted, and a
// diagonal that turns non-positive later is rejected.
TEST(Lbfgs, CallerSuppliedDiagonal) {
  const int n = 6;
  for (bool spoil_later : {false, true}) {
    CLBFGSCPP solver;
    Vec x(n, 3.0), g(n), diag(n);
    for (int i = 0; i < n; ++i) diag[i] = 1 / curvature(i);
    int iflag = 0, asked_for_diagonal = 0, calls = 0;
    std::unique_ptr<ExceptionWithIflag> thrown;
    double f = 0;
    do {
      // Status 2 is answered at the same point: f and g stay those of x.
      if (iflag == 2) {
        ++asked_for_diagonal;
        for (int i = 0; i < n; ++i) diag[i] = 1 / curvature(i);
        if (spoil_later) diag[4] = -1;
      } else {
        f = quadratic(x, g);
      }
      thrown = call_expecting_throw(solver, n, 5, x.data(), f, g.data(), true, diag.data(), &iflag);
    } while (!thrown && iflag != 0 && ++calls < 1000);
    if (spoil_later) {
      ASSERT_NE(thrown, nullptr);
      EXPECT_EQ(thrown->iflag, -2);
      EXPECT_EQ(iflag, -2);
      EXPECT_EQ(thrown->message,
                L"The 5-th diagonal element of the inverse hessian approximation is not "
                L"positive.");
      EXPECT_EQ(asked_for_diagonal, 1);
    } else {
      ASSERT_EQ(thrown, nullptr);
      EXPECT_EQ(iflag, 0);
      EXPECT_GE(asked_for_diagonal, 1);
      quadratic(x, g);
      EXPECT_LE(norm(g) / std::max(1.0, norm(x)), 1e-5);
    }
  }
}

TEST(Lbfgs, ZeroGradientFailsTheLineSearchWithInfo0) {
  ProbedLbfgs solver;
  Vec x{1, 2}, g{0, 0}, diag(2);
  int iflag = 0;
  auto e = call_expecting_throw(solver, 2, 5, x.data(), 4, g.data(), false, diag.data(), &iflag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(iflag, -1);
  EXPECT_EQ(e->iflag, -1);
  EXPECT_EQ(e->message,
            L"Line search failed. See documentation of routine mcsrch. Error return of line "
            L"search: info = 0 Possible causes: function or gradient are incorrect, or "
            L"incorrect tolerances.");
  EXPECT_TRUE(std::isinf(solver.first_step));
  EXPECT_EQ(x, (Vec{1, 2}));
}

TEST(Lbfgs, LowGtolIsResetOnceOnTheErrorStream) {
  ProbedLbfgs low;
  low.line_search.gtol = 0.0001;
  host_capture::clear();
  // Each minimiser keeps its own limits: another one's low gtol does not reach this one.
  ProbedLbfgs other;
  minimise(other, quadratic, Vec(3, 2.0), 5, false);
  EXPECT_EQ(host_capture::errors(), "");
  for (int run = 0; run < 2; ++run) minimise(low, quadratic, Vec(3, 2.0), 5, false);
  EXPECT_EQ(host_capture::errors(),
            "LBFGS.lbfgs: gtol is less than or equal to 0.0001. It has been reset to 0.9.\n");
  EXPECT_EQ(host_capture::console(), "");
  EXPECT_EQ(low.line_search.gtol, 0.9);
  EXPECT_EQ(other.line_search.gtol, 0.9);
}

// Status 0 after convergence restarts completely: a second run from the same
// start repeats the first one exactly.
TEST(Lbfgs, CallingAgainAfterConvergenceStartsAfresh) {
  ProbedLbfgs solver;
  const Vec x0(10, -2.0);
  const Outcome first = minimise(solver, rosenbrock, x0, 3, false);
  ASSERT_EQ(first.iflag, 0);
  const Outcome second = minimise(solver, rosenbrock, x0, 3, false);
  EXPECT_EQ(second.iflag, 0);
  EXPECT_EQ(second.evaluations, first.evaluations);
  EXPECT_EQ(second.x, first.x);

  Vec x = first.x, g(10), diag(10);
  int iflag = 0;
  solver.lbfgs(10, 3, x.data(), rosenbrock(x, g), g.data(), false, diag.data(), nullptr, 1e-5,
               1e-16, &iflag);
  EXPECT_EQ(solver.iteration, 1);
  EXPECT_EQ(solver.next_slot, 0);
  EXPECT_EQ(solver.search_evals, 0);
  EXPECT_EQ(solver.stp, 1 / norm(g));
}

// One object, two problem sizes: a new start resizes the work array; a resume
// with another size is refused rather than run past it.
TEST(Lbfgs, ProblemSizeChanges) {
  ProbedLbfgs solver;
  ASSERT_EQ(minimise(solver, quadratic, Vec(2, 1.0), 5, false).iflag, 0);
  const Outcome larger = minimise(solver, quadratic, Vec(300, 1.0), 4, false);
  EXPECT_EQ(larger.iflag, 0);
  EXPECT_LE(larger.final_gradient_test, 1e-5);

  Vec x(400, 1.0), g(400, 1.0), diag(400);
  int iflag = 1;
  auto e = call_expecting_throw(solver, 400, 4, x.data(), 1, g.data(), false, diag.data(), &iflag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(iflag, -3);
  EXPECT_EQ(e->message,
            L"Improper input parameters  (n or m differ from those of the running "
            L"minimisation.)");
}

TEST(Lbfgs, ExceptionDefaults) {
  ExceptionWithIflag e;
  EXPECT_EQ(e.iflag, -1);
  EXPECT_EQ(e.message, L"");
  const std::exception& base = e;
  EXPECT_NE(base.what(), nullptr);
}

TEST(Lbfgs, DdotAndDaxpyFollowTheirIncrements) {
  Vec a{1, 2, 3, 4, 5, 6}, b{10, 20, 30, 40, 50, 60};
  const struct {
    int n, ix, incx, iy, incy;
    double expected;
  } dots[] = {
      {3, 0, 1, 0, 1, 1 * 10 + 2 * 20 + 3 * 30},
      {3, 1, 2, 0, 1, 2 * 10 + 4 * 20 + 6 * 30},
      {3, 0, -1, 0, 1, 3 * 10 + 2 * 20 + 1 * 30},  // negative: runs backwards from ix
      {2, 2, -2, 1, -3, 5 * 50 + 3 * 20},
      {0, 0, 1, 0, 1, 0},
      {-1, 0, 1, 0, 1, 0},
  };
  for (const auto& d : dots)
    EXPECT_EQ(CLBFGSCPP::ddot(d.n, a.data(), d.ix, d.incx, b.data(), d.iy, d.incy), d.expected)
        << d.n << " " << d.ix << " " << d.incx << " " << d.iy << " " << d.incy;

  Vec y{1, 1, 1, 1};
  CLBFGSCPP::daxpy(2, 2.0, a.data(), 0, 1, y.data(), 1, 2);
  EXPECT_EQ(y, (Vec{1, 3, 1, 5}));
  CLBFGSCPP::daxpy(2, 1.0, a.data(), 0, -1, y.data(), 0, 1);
  EXPECT_EQ(y, (Vec{3, 4, 1, 5}));
  Vec nan_source{std::numeric_limits<double>::quiet_NaN()};
  CLBFGSCPP::daxpy(1, 0.0, nan_source.data(), 0, 1, y.data(), 0, 1);  // da = 0: untouched
  CLBFGSCPP::daxpy(0, 1.0, nan_source.data(), 0, 1, y.data(), 0, 1);
  EXPECT_EQ(y, (Vec{3, 4, 1, 5}));
}

}  // namespace

TEST(Lbfgs, VectorsOfSeveralBlocksGiveTheSameBitsOnAnyThreadCount) {
  // Three and a bit blocks: the dot products add their blocks' sums in block order.
  const int n = 3 * blocks::kBlock + 17;
  Vec a(n), b(n);
  for (int i = 0; i < n; ++i) a[i] = std::sin(i + 0.5), b[i] = std::cos(3.0 * i);
  double by_blocks = 0;
  for (int first = 0; first < n; first += blocks::kBlock) {
    double block = 0;
    for (int i = first; i < std::min(n, first + blocks::kBlock); ++i) block += a[i] * b[i];
    by_blocks += block;
  }
  std::vector<Vec> minimisers;
  for (int threads : {1, 2, 4}) {
    Threads scope(threads);
    const double d = blocks::dot(n, a.data(), b.data());
    EXPECT_EQ(std::memcmp(&d, &by_blocks, sizeof d), 0) << threads << " threads";
    ProbedLbfgs solver;
    const Outcome out = minimise(solver, rosenbrock, Vec(n, 0.5), 5, false);
    EXPECT_EQ(out.iflag, 0);
    minimisers.push_back(out.x);
  }
  for (size_t t = 1; t < minimisers.size(); ++t)
    EXPECT_EQ(std::memcmp(minimisers[t].data(), minimisers[0].data(), n * sizeof(double)), 0) << t;
}
