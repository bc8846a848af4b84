// The line search and its safeguarded step. The order of the result tests, the
// 1e-55 closeness to the step bounds and the interpolation formulas are fixed:
// the minimiser's iterates depend on them to the last bit.
#include "numeric/mcsrch.h"

#include <algorithm>
#include <cmath>

#include "numeric/block_ops.h"

namespace {

double directional_derivative(int n, const double* g, const double* s) {
  return blocks::dot(n, g, s);
}

// The trial steps of mcstep's four cases, from the best step (stx, fx, dx), the
// other end of the interval (sty, fy, dy) and the trial (stp, fp, dp).

// A higher value: the minimiser is bracketed. The cubic step when it is closer
// to stx than the quadratic one, else their midpoint.
double higher_value_step(double stx, double fx, double dx, double stp, double fp, double dp) {
  const double theta = 3 * (fx - fp) / (stp - stx) + dx + dp;
  const double scale = CMcsrch::max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
  double gamma = scale * std::sqrt(CMcsrch::sqr(theta / scale) - (dx / scale) * (dp / scale));
  if (stp < stx) gamma = -gamma;
  const double p = (gamma - dx) + theta;
  const double q = ((gamma - dx) + gamma) + dp;
  const double cubic = stx + (p / q) * (stp - stx);
  const double quadratic = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2) * (stp - stx);
  if (std::fabs(cubic - stx) < std::fabs(quadratic - stx)) return cubic;
  return cubic + (quadratic - cubic) / 2;
}

// Derivatives of opposite sign: bracketed. The cubic or the secant step,
// whichever lies farther from stp.
double opposite_slopes_step(double stx, double fx, double dx, double stp, double fp, double dp) {
  const double theta = 3 * (fx - fp) / (stp - stx) + dx + dp;
  const double scale = CMcsrch::max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
  double gamma = scale * std::sqrt(CMcsrch::sqr(theta / scale) - (dx / scale) * (dp / scale));
  if (stp > stx) gamma = -gamma;
  const double p = (gamma - dp) + theta;
  const double q = ((gamma - dp) + gamma) + dx;
  const double cubic = stp + (p / q) * (stx - stp);
  const double secant = stp + (dp / (dp - dx)) * (stx - stp);
  return std::fabs(cubic - stp) > std::fabs(secant - stp) ? cubic : secant;
}

// Same sign, derivative decreasing in magnitude. The cubic may not have a
// minimiser in the right direction (clamped root, or r >= 0): then it goes to
// the end of the admissible range [lo, hi].
double flattening_step(double stx, double fx, double dx, double stp, double fp, double dp,
                       bool bracketed, double lo, double hi) {
  const double theta = 3 * (fx - fp) / (stp - stx) + dx + dp;
  const double scale = CMcsrch::max3(std::fabs(theta), std::fabs(dx), std::fabs(dp));
  const double radicand = CMcsrch::sqr(theta / scale) - (dx / scale) * (dp / scale);
  double gamma = scale * std::sqrt(radicand > 0 ? radicand : 0);
  if (stp > stx) gamma = -gamma;
  const double p = (gamma - dp) + theta;
  const double q = (gamma + (dx - dp)) + gamma;
  const double r = p / q;
  double cubic;
  if (r < 0 && gamma != 0)
    cubic = stp + r * (stx - stp);
  else if (stp > stx)
    cubic = hi;
  else
    cubic = lo;
  const double secant = stp + (dp / (dp - dx)) * (stx - stp);
  if (bracketed) return std::fabs(stp - cubic) < std::fabs(stp - secant) ? cubic : secant;
  return std::fabs(stp - cubic) > std::fabs(stp - secant) ? cubic : secant;
}

// Same sign, derivative not decreasing: interpolate towards sty when
// bracketed, else extrapolate to the end of the range.
double steepening_step(double sty, double fy, double dy, double stp, double fp, double dp,
                       bool bracketed, double stx, double lo, double hi) {
  if (!bracketed) return stp > stx ? hi : lo;
  const double theta = 3 * (fp - fy) / (sty - stp) + dy + dp;
  const double scale = CMcsrch::max3(std::fabs(theta), std::fabs(dy), std::fabs(dp));
  double gamma = scale * std::sqrt(CMcsrch::sqr(theta / scale) - (dy / scale) * (dp / scale));
  if (stp > sty) gamma = -gamma;
  const double p = (gamma - dp) + theta;
  const double q = ((gamma - dp) + gamma) + dy;
  return stp + (p / q) * (sty - stp);
}

}  // namespace

void CMcsrch::mcsrch(int n, double* x, double f, double* g, double* s, int offset, double* stp,
                     double ftol, double xtol, const LineSearchLimits& limits, int maxfev,
                     int* info, int* nfev, double* wa) {
  half = 0.5;
  required_shrink = 0.66;
  extrapolation_factor = 4.0;
  const double* direction = s + offset;

  if (*info != -1) {
    if (!start_search(n, x, f, g, direction, *stp, ftol, xtol, limits, maxfev, wa)) return;
    *nfev = 0;
  } else {
    *info = 0;
    ++*nfev;
    slope = directional_derivative(n, g, direction);
    value_test = *stp * slope_test + initial_value;
    *info = search_result(f, *stp, xtol, limits, maxfev, *nfev);
    if (*info != 0) return;
    next_step(f, stp, ftol, limits.gtol);
  }
  set_next_trial(n, x, direction, stp, xtol, limits, maxfev, *nfev, wa);
  *info = -1;
}

bool CMcsrch::start_search(int n, const double* x, double f, const double* g,
                           const double* direction, double stp, double ftol, double xtol,
                           const LineSearchLimits& limits, int maxfev, double* wa) {
  step_info = 1;
  if (n <= 0 || stp <= 0 || ftol < 0 || limits.gtol < 0 || xtol < 0 || limits.stpmin < 0 ||
      maxfev <= 0 || limits.stpmin > limits.stpmax)
    return false;
  initial_slope = directional_derivative(n, g, direction);
  if (initial_slope >= 0) return false;

  bracketed = false;
  first_stage = true;
  initial_value = f;
  slope_test = ftol * initial_slope;
  width = limits.stpmax - limits.stpmin;
  prev_width = 2 * width;
  blocks::for_each(n, [&](int first, int last) { std::copy(x + first, x + last, wa + first); });
  best_step = 0;
  best_value = f;
  best_slope = initial_slope;
  other_step = 0;
  other_value = f;
  other_slope = initial_slope;
  return true;
}

int CMcsrch::search_result(double f, double stp, double xtol, const LineSearchLimits& limits,
                           int maxfev, int nfev) const {
  // Later tests override earlier ones.
  int info = 0;
  if ((bracketed && (stp <= interval_min || stp >= interval_max)) || step_info == 0) info = 6;
  if (std::fabs(stp - limits.stpmax) < 1e-55 && f <= value_test && slope <= slope_test) info = 5;
  if (std::fabs(stp - limits.stpmin) < 1e-55 && (f > value_test || slope >= slope_test)) info = 4;
  if (nfev >= maxfev) info = 3;
  if (bracketed && interval_max - interval_min <= xtol * interval_max) info = 2;
  if (f <= value_test && std::fabs(slope) <= limits.gtol * -initial_slope) info = 1;
  return info;
}

void CMcsrch::next_step(double f, double* stp, double ftol, double gtol) {
  const double least_slope = std::min(gtol, ftol) * initial_slope;
  if (first_stage && f <= value_test && slope >= least_slope) first_stage = false;

  if (first_stage && f <= best_value && f > value_test) {
    // Interpolating psi rather than f keeps the first stage from stepping
    // past points of sufficient decrease.
    modified_value = f - *stp * slope_test;
    modified_best_value = best_value - best_step * slope_test;
    modified_other_value = other_value - other_step * slope_test;
    modified_slope = slope - slope_test;
    modified_best_slope = best_slope - slope_test;
    modified_other_slope = other_slope - slope_test;
    mcstep(&best_step, &modified_best_value, &modified_best_slope, &other_step,
           &modified_other_value, &modified_other_slope, stp, modified_value, modified_slope,
           &bracketed, interval_min, interval_max, &step_info);
    best_value = modified_best_value + best_step * slope_test;
    other_value = modified_other_value + other_step * slope_test;
    best_slope = modified_best_slope + slope_test;
    other_slope = modified_other_slope + slope_test;
  } else {
    mcstep(&best_step, &best_value, &best_slope, &other_step, &other_value, &other_slope, stp, f,
           slope, &bracketed, interval_min, interval_max, &step_info);
  }

  if (bracketed) {
    // Bisect when two steps have not shrunk the interval enough.
    if (std::fabs(other_step - best_step) >= required_shrink * prev_width)
      *stp = best_step + half * (other_step - best_step);
    prev_width = width;
    width = std::fabs(other_step - best_step);
  }
}

void CMcsrch::set_next_trial(int n, double* x, const double* direction, double* stp, double xtol,
                             const LineSearchLimits& limits, int maxfev, int nfev,
                             const double* wa) {
  if (bracketed) {
    interval_min = std::min(best_step, other_step);
    interval_max = std::max(best_step, other_step);
  } else {
    interval_min = best_step;
    interval_max = *stp + extrapolation_factor * (*stp - best_step);
  }

  *stp = std::max(*stp, limits.stpmin);
  *stp = std::min(*stp, limits.stpmax);

  // With no progress possible, the last trial falls on the best step found.
  if ((bracketed && (*stp <= interval_min || *stp >= interval_max)) || nfev >= maxfev - 1 ||
      step_info == 0 || (bracketed && interval_max - interval_min <= xtol * interval_max))
    *stp = best_step;

  const double step = *stp;
  blocks::for_each(n, [&](int first, int last) {
    for (int j = first; j < last; ++j) x[j] = step * direction[j] + wa[j];
  });
}

void CMcsrch::mcstep(double* stx, double* fx, double* dx, double* sty, double* fy, double* dy,
                     double* stp, double fp, double dp, bool* brackt, double lo, double hi,
                     int* info) {
  *info = 0;
  if ((*brackt && (*stp <= std::min(*stx, *sty) || *stp >= std::max(*stx, *sty))) ||
      *dx * (*stp - *stx) >= 0 || lo > hi)
    return;

  const double sgnd = dp * (*dx / std::fabs(*dx));
  bool bound;
  double new_step;
  if (fp > *fx) {
    *info = 1;
    bound = true;
    new_step = higher_value_step(*stx, *fx, *dx, *stp, fp, dp);
    *brackt = true;
  } else if (sgnd < 0) {
    *info = 2;
    bound = false;
    new_step = opposite_slopes_step(*stx, *fx, *dx, *stp, fp, dp);
    *brackt = true;
  } else if (std::fabs(dp) < std::fabs(*dx)) {
    *info = 3;
    bound = true;
    new_step = flattening_step(*stx, *fx, *dx, *stp, fp, dp, *brackt, lo, hi);
  } else {
    *info = 4;
    bound = false;
    new_step = steepening_step(*sty, *fy, *dy, *stp, fp, dp, *brackt, *stx, lo, hi);
  }

  // The interval's ends: the trial replaces the end on its side of the minimiser.
  if (fp > *fx) {
    *sty = *stp;
    *fy = fp;
    *dy = dp;
  } else {
    if (sgnd < 0) {
      *sty = *stx;
      *fy = *fx;
      *dy = *dx;
    }
    *stx = *stp;
    *fx = fp;
    *dx = dp;
  }

  new_step = std::min(hi, new_step);
  new_step = std::max(lo, new_step);
  *stp = new_step;

  if (*brackt && bound) {
    const double limit = *stx + 0.66 * (*sty - *stx);
    if (*sty > *stx)
      *stp = std::min(limit, *stp);
    else
      *stp = std::max(limit, *stp);
  }
}
