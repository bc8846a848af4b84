// The More-Thuente line search driven by reverse communication: rejected
// input, the evaluation limit, the result codes 1, 3 and 5, the extrapolation
// bound before bracketing, and the two conditions at every successful end.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/mcsrch.h"

namespace {

using Vec = std::vector<double>;
// f and gradient at x.
using Objective = std::function<double(const Vec& x, Vec& g)>;

// Exposes the search state the properties below are stated in.
struct ProbedSearch : CMcsrch {
  using CMcsrch::best_step;
  using CMcsrch::bracketed;
};

class LineSearch : public ::testing::Test {};

// The gradient is the displacement from (1, 2), so a steepest-descent step of 1 lands exactly on
// the minimiser. At (3, -1) the gradient is (2, -3) and f = 6.5. The target has two entries, so x
// may have at most two.
double quadratic(const Vec& x, Vec& g) {  // 0.5 * |x - (1, 2)|^2
  const Vec target{1, 2};
  double f = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    g[i] = x[i] - target[i];
    f += 0.5 * g[i] * g[i];
  }
  return f;
}

// Reads exactly two coordinates. At the usual start (-1.2, 1), a = 2.2 and b = -0.44, which gives
// f = 24.2 and the gradient (-215.6, -88).
double rosenbrock(const Vec& x, Vec& g) {
  const double a = 1 - x[0], b = x[1] - x[0] * x[0];
  g[0] = -2 * a - 400 * x[0] * b;
  g[1] = 200 * b;
  return a * a + 100 * b * b;
}

// The search writes info, nfev, stp and x in place through pointers, so they hold whatever its
// last call left there.
struct SearchResult {
  int info = 0;
  int nfev = 0;
  double stp = 0;
  Vec x;
  Vec trial_steps;  // stp of every returned trial point
};

// Runs one whole search from x0 along direction.
SearchResult run_search(const Objective& objective, Vec x0, Vec direction, double stp0, double ftol,
                        double xtol, int maxfev, const LineSearchLimits& limits = {}) {
  const int n = static_cast<int>(x0.size());
  SearchResult r;
  r.x = x0;
  r.stp = stp0;
  Vec g(n), wa(n);
  // The first call needs f and g at the start point; later calls need them at the trial point the
  // search has just written into x.
  double f = objective(r.x, g);
  // One object and one wa must serve the whole search, because state is carried from call to call.
  CMcsrch search;
  // The cap turns a search that never ends into a test failure instead of a hang.
  for (int calls = 0; calls < 200; ++calls) {
    search.mcsrch(n, r.x.data(), f, g.data(), direction.data(), 0, &r.stp, ftol, xtol, limits,
                  maxfev, &r.info, &r.nfev, wa.data());
    // Only -1 asks for another evaluation. Any other value ends the run, including the initial 0
    // that rejected input leaves in place.
    if (r.info != -1) return r;
    r.trial_steps.push_back(r.stp);
    f = objective(r.x, g);
  }
  ADD_FAILURE() << "the search did not end";
  return r;
}

// The slope along the result is -|g|^2, so it is a descent direction unless the gradient is zero.
Vec steepest_descent(const Objective& objective, const Vec& x) {
  Vec g(x.size());
  objective(x, g);
  for (double& v : g) v = -v;
  return g;
}

TEST_F(LineSearch, ImproperInputReturnsWithInfoXAndWaUntouched) {
  struct Case {
    const char* name;
    int n = 2;
    double stp = 1, ftol = 1e-4, xtol = 1e-10, gtol = 0.9, stpmin = 1e-20, stpmax = 1e20;
    int maxfev = 20;
    // The direction is this factor times the gradient (2, -3), so the starting slope is 13 times
    // it: -13 descends, 0 is flat and 13 climbs.
    double direction_sign = -1;  // -1: steepest descent
  };
  // Each case starts from the same defaults and edits only what its name says, so the rejection
  // can be put down to that edit.
  auto make = [](const char* name, auto edit) {
    Case c;
    c.name = name;
    edit(c);
    return c;
  };
  const Case cases[] = {
      make("ascent direction", [](Case& c) { c.direction_sign = 1; }),
      make("zero direction", [](Case& c) { c.direction_sign = 0; }),
      make("zero step", [](Case& c) { c.stp = 0; }),
      make("negative step", [](Case& c) { c.stp = -1; }),
      make("n = 0", [](Case& c) { c.n = 0; }),
      make("negative ftol", [](Case& c) { c.ftol = -1e-4; }),
      make("negative xtol", [](Case& c) { c.xtol = -1; }),
      make("negative gtol", [](Case& c) { c.gtol = -0.5; }),
      make("negative stpmin", [](Case& c) { c.stpmin = -1; }),
      make("stpmin above stpmax", [](Case& c) { c.stpmin = 2, c.stpmax = 1; }),
      make("maxfev = 0", [](Case& c) { c.maxfev = 0; }),
  };
  for (const Case& c : cases) {
    // Two incoming values tell an info that is left alone from one that is reset to 0.
    for (int info_in : {0, 7}) {
      const LineSearchLimits limits{c.gtol, c.stpmin, c.stpmax};
      const Vec x0{3, -1};
      // The -7 entries, like nfev = 99 below, are markers: a write by the rejected call would show
      // up as a changed value.
      Vec x = x0, g(2), wa{-7, -7};
      const double f = quadratic(x, g);
      Vec s{c.direction_sign * g[0], c.direction_sign * g[1]};
      double stp = c.stp;
      int info = info_in, nfev = 99;
      CMcsrch search;
      search.mcsrch(c.n, x.data(), f, g.data(), s.data(), 0, &stp, c.ftol, c.xtol, limits, c.maxfev,
                    &info, &nfev, wa.data());
      EXPECT_EQ(info, info_in) << c.name;
      EXPECT_EQ(x, x0) << c.name;
      EXPECT_EQ(wa, (Vec{-7, -7})) << c.name;
      EXPECT_EQ(stp, c.stp) << c.name;
      EXPECT_EQ(nfev, 99) << c.name;
    }
  }
}

// With a limit of 1 the first trial is also the last, and it is placed at step 0, the only point
// whose value is known by then.
TEST_F(LineSearch, OneEvaluationAllowedPutsTheTrialOnTheStartAndEndsWithCode3) {
  const Vec x0{3, -1};
  const SearchResult r =
      run_search(quadratic, x0, steepest_descent(quadratic, x0), 1.0, 1e-4, 1e-10, 1);
  ASSERT_EQ(r.trial_steps, (Vec{0.0}));
  EXPECT_EQ(r.info, 3);
  EXPECT_EQ(r.nfev, 1);
  EXPECT_EQ(r.x, x0);
}

// From (3, -1) along (-2, 3), step 1 gives (1, 2), where f and the gradient are zero. These small
// integers are exact in doubles, so equality can be tested.
TEST_F(LineSearch, ExactStepOnAConvexQuadraticEndsWithCode1AfterOneEvaluation) {
  const Vec x0{3, -1};
  const SearchResult r =
      run_search(quadratic, x0, steepest_descent(quadratic, x0), 1.0, 1e-4, 1e-10, 20);
  EXPECT_EQ(r.info, 1);
  EXPECT_EQ(r.nfev, 1);
  EXPECT_EQ(r.stp, 1.0);
  EXPECT_EQ(r.x, (Vec{1, 2}));
}

TEST_F(LineSearch, StepAtStpmaxStillDecreasingEndsWithCode5) {
  LineSearchLimits limits;
  limits.stpmax = 0.5;
  // The slope is -2 everywhere, so the curvature condition cannot hold for a gtol below 1 and only
  // the step bound can end the search.
  auto linear = [](const Vec& x, Vec& g) {
    g[0] = -2;
    return -2 * x[0];
  };
  for (double stp0 : {0.5, 3.0}) {  // at the bound, and clamped onto it
    const SearchResult r = run_search(linear, {0}, {1}, stp0, 1e-4, 1e-10, 20, limits);
    EXPECT_EQ(r.info, 5) << stp0;
    EXPECT_EQ(r.nfev, 1) << stp0;
    EXPECT_EQ(r.stp, 0.5) << stp0;
  }
}

TEST_F(LineSearch, BeforeBracketingTrialsGrowAtMostFourTimesTheLastAdvance) {
  struct Case {
    const char* name;
    Objective objective;
    double stp0;
  };
  // The comma expressions store the gradient first and then return the value. The linear and
  // accelerating cases have no minimiser, so nothing along the line ever brackets one.
  const Case cases[] = {
      {"linear", [](const Vec& x, Vec& g) { return g[0] = -1, -x[0]; }, 1.0},
      {"far minimiser",
       [](const Vec& x, Vec& g) { return g[0] = 2 * (x[0] - 1e3), (x[0] - 1e3) * (x[0] - 1e3); },
       1e-3},
      {"accelerating descent",
       [](const Vec& x, Vec& g) { return g[0] = -1 - 2 * x[0], -x[0] - x[0] * x[0]; }, 1e-2},
  };
  for (const Case& c : cases) {
    Vec x{0}, g(1), wa(1), s{1};
    double f = c.objective(x, g), stp = c.stp0;
    int info = 0, nfev = 0;
    ProbedSearch search;
    Vec steps;
    for (int call = 0; call < 30; ++call) {
      // Both values must be read before the call, which moves stp and best_step. On the linear
      // case, trial 5 with best step 1 gives 5 + 4 * (5 - 1) = 21.
      const double bound = stp + 4 * (stp - search.best_step);
      const bool was_bracketed = search.bracketed;
      search.mcsrch(1, x.data(), f, g.data(), s.data(), 0, &stp, 1e-4, 1e-10, {}, 30, &info, &nfev,
                    wa.data());
      if (info != -1) break;
      // The first call only hands out the initial step, so there is no earlier advance to compare
      // with. Steps chosen once a bracket exists follow other limits and are left out.
      if (call > 0 && !was_bracketed && !search.bracketed) {
        EXPECT_LE(stp, bound) << c.name;
      }
      steps.push_back(stp);
      f = c.objective(x, g);
    }
    if (std::string(c.name) == "linear") {
      // This has to stop the test on failure, since the next line reads five elements.
      ASSERT_GE(steps.size(), 5u);
      EXPECT_EQ(Vec(steps.begin(), steps.begin() + 5), (Vec{1, 5, 21, 85, 341}));
    }
  }
}

// Trial steps worked out by hand on f(a) = (a - 1)^2 from a = 0 along +1: an
// overshoot with a higher value (cubic and quadratic steps agree on 1), and a
// step past the minimiser with the slope's sign changed (cubic and secant
// agree on 1); both then end exactly on the minimiser. With ftol = 0.6 only
// steps up to 0.8 decrease enough, so the lower value at 1.5 is interpolated on
// psi(a) = f(a) + 1.2 a, whose minimiser 0.4 ends the search.
TEST_F(LineSearch, HandWorkedTrajectoriesOnAParabola) {
  auto parabola = [](const Vec& x, Vec& g) {
    g[0] = 2 * (x[0] - 1);
    return (x[0] - 1) * (x[0] - 1);
  };
  // In the second case the slope at 1.5 is 1, and a gtol of 0.1 allows only 0.1 * 2 = 0.2, so the
  // search goes on; 0.9 would have accepted that step. In the third, step 0.4 has f = 0.36, below
  // the limit 1 - 1.2 * 0.4 = 0.52, and its slope of size 1.2 is within 0.9 * 2 = 1.8.
  const struct {
    double stp0, gtol, ftol;
    Vec trials;
  } cases[] = {{10, 0.9, 1e-4, {10, 1}}, {1.5, 0.1, 1e-4, {1.5, 1}}, {1.5, 0.9, 0.6, {1.5, 0.4}}};
  for (const auto& c : cases) {
    LineSearchLimits limits;
    limits.gtol = c.gtol;
    const SearchResult r = run_search(parabola, {0}, {1}, c.stp0, c.ftol, 1e-10, 20, limits);
    EXPECT_EQ(r.info, 1) << c.stp0;
    // Stops the test on a length mismatch, because the loop indexes both vectors by the expected
    // length.
    ASSERT_EQ(r.trial_steps.size(), c.trials.size()) << c.stp0;
    for (size_t k = 0; k < c.trials.size(); ++k)
      EXPECT_DOUBLE_EQ(r.trial_steps[k], c.trials[k]) << c.stp0 << " trial " << k;
  }
}

// Wherever it starts and however hard the function, a search that reports 1
// stands on a point meeting both conditions.
TEST_F(LineSearch, CodeOneMeansBothConditionsHold) {
  struct Case {
    const char* name;
    Objective objective;
    Vec x0;
    double gtol;
  };
  const Case cases[] = {
      {"quadratic", quadratic, {3, -1}, 0.9},
      {"rosenbrock", rosenbrock, {-1.2, 1}, 0.9},
      {"rosenbrock, tight curvature", rosenbrock, {-1.2, 1}, 0.1},
      {"quartic",
       [](const Vec& x, Vec& g) {
         return g[0] = 4 * std::pow(x[0], 3) - 3, std::pow(x[0], 4) - 3 * x[0];
       },
       {0},
       0.1},
      {"sine",
       [](const Vec& x, Vec& g) { return g[0] = -std::cos(x[0]), -std::sin(x[0]); },
       {0},
       0.01},
  };
  const double ftol = 1e-4;
  for (const Case& c : cases) {
    // The first steps span seven orders of magnitude, so the search has to lengthen some of them
    // and cut others back.
    for (double stp0 : {1e-4, 1.0, 10.0, 1e3}) {
      LineSearchLimits limits;
      limits.gtol = c.gtol;
      const Vec s = steepest_descent(c.objective, c.x0);
      Vec g0(c.x0.size());
      const double f0 = c.objective(c.x0, g0);
      double slope0 = 0;
      for (size_t i = 0; i < s.size(); ++i) slope0 += g0[i] * s[i];

      const SearchResult r = run_search(c.objective, c.x0, s, stp0, ftol, 1e-10, 20, limits);
      const std::string where = std::string(c.name) + ", first step " + std::to_string(stp0);
      ASSERT_EQ(r.info, 1) << where;
      // The result carries no f or gradient, so both are evaluated afresh at the final point,
      // independently of what the search saw.
      Vec g(s.size());
      const double f = c.objective(r.x, g);
      double slope = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        slope += g[i] * s[i];
        // Exact equality requires x to be formed from the start point in one step; adding up the
        // moves between trials could round differently.
        EXPECT_EQ(r.x[i], r.stp * s[i] + c.x0[i]) << where;
      }
      // Sufficient decrease: slope0 is negative, so the limit lies below f0 and drops further as
      // the step grows.
      EXPECT_LE(f, f0 + ftol * r.stp * slope0) << where;
      // The curvature condition uses absolute values, so a final point slightly past a minimiser,
      // where the slope is positive, also qualifies.
      EXPECT_LE(std::fabs(slope), c.gtol * std::fabs(slope0)) << where;
      EXPECT_LE(r.nfev, 20) << where;
    }
  }
}

}  // namespace
