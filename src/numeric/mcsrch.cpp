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

}  // namespace

void CMcsrch::mcsrch(int n, double* x, double f, double* g, double* s, int offset, double* stp,
                     double ftol, double xtol, const LineSearchLimits& limits, int maxfev,
                     int* info, int* nfev, double* wa) {
  const double gtol = limits.gtol, stpmin = limits.stpmin, stpmax = limits.stpmax;
  half = 0.5;
  required_shrink = 0.66;
  extrapolation_factor = 4.0;
  const double* direction = s + offset;

  if (*info != -1) {
    step_info = 1;
    if (n <= 0 || *stp <= 0 || ftol < 0 || gtol < 0 || xtol < 0 || stpmin < 0 || maxfev <= 0 ||
        stpmin > stpmax)
      return;
    initial_slope = directional_derivative(n, g, direction);
    if (initial_slope >= 0) return;

    bracketed = false;
    first_stage = true;
    *nfev = 0;
    initial_value = f;
    slope_test = ftol * initial_slope;
    width = stpmax - stpmin;
    prev_width = 2 * width;
    blocks::for_each(n, [&](int first, int last) { std::copy(x + first, x + last, wa + first); });
    best_step = 0;
    best_value = f;
    best_slope = initial_slope;
    other_step = 0;
    other_value = f;
    other_slope = initial_slope;
  } else {
    *info = 0;
    ++*nfev;
    slope = directional_derivative(n, g, direction);
    value_test = *stp * slope_test + initial_value;

    // Later tests override earlier ones.
    if ((bracketed && (*stp <= interval_min || *stp >= interval_max)) || step_info == 0) *info = 6;
    if (std::fabs(*stp - stpmax) < 1e-55 && f <= value_test && slope <= slope_test) *info = 5;
    if (std::fabs(*stp - stpmin) < 1e-55 && (f > value_test || slope >= slope_test)) *info = 4;
    if (*nfev >= maxfev) *info = 3;
    if (bracketed && interval_max - interval_min <= xtol * interval_max) *info = 2;
    if (f <= value_test && std::fabs(slope) <= gtol * -initial_slope) *info = 1;
    if (*info != 0) return;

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

  if (bracketed) {
    interval_min = std::min(best_step, other_step);
    interval_max = std::max(best_step, other_step);
  } else {
    interval_min = best_step;
    interval_max = *stp + extrapolation_factor * (*stp - best_step);
  }

  *stp = std::max(*stp, stpmin);
  *stp = std::min(*stp, stpmax);

  // With no progress possible, the last trial falls on the best step found.
  if ((bracketed && (*stp <= interval_min || *stp >= interval_max)) || *nfev >= maxfev - 1 ||
      step_info == 0 || (bracketed && interval_max - interval_min <= xtol * interval_max))
    *stp = best_step;

  const double step = *stp;
  blocks::for_each(n, [&](int first, int last) {
    for (int j = first; j < last; ++j) x[j] = step * direction[j] + wa[j];
  });
  *info = -1;
}

void CMcsrch::mcstep(double* stx, double* fx, double* dx, double* sty, double* fy, double* dy,
                     double* stp, double fp, double dp, bool* brackt, double lo, double hi,
                     int* info) {
  *info = 0;
  if ((*brackt && (*stp <= std::min(*stx, *sty) || *stp >= std::max(*stx, *sty))) ||
      *dx * (*stp - *stx) >= 0 || lo > hi)
    return;

  const double sgnd = dp * (*dx / std::fabs(*dx));
  bool bound = false;
  double new_step = 0;

  if (fp > *fx) {
    // Higher value: the minimiser is bracketed. Take the cubic step when it is
    // closer to stx than the quadratic one, else their midpoint.
    *info = 1;
    bound = true;
    const double theta = 3 * (*fx - fp) / (*stp - *stx) + *dx + dp;
    const double scale = max3(std::fabs(theta), std::fabs(*dx), std::fabs(dp));
    double gamma = scale * std::sqrt(sqr(theta / scale) - (*dx / scale) * (dp / scale));
    if (*stp < *stx) gamma = -gamma;
    const double p = (gamma - *dx) + theta;
    const double q = ((gamma - *dx) + gamma) + dp;
    const double cubic = *stx + (p / q) * (*stp - *stx);
    const double quadratic =
        *stx + ((*dx / ((*fx - fp) / (*stp - *stx) + *dx)) / 2) * (*stp - *stx);
    if (std::fabs(cubic - *stx) < std::fabs(quadratic - *stx))
      new_step = cubic;
    else
      new_step = cubic + (quadratic - cubic) / 2;
    *brackt = true;
  } else if (sgnd < 0) {
    // Derivatives of opposite sign: bracketed. Cubic or secant step, whichever
    // lies farther from stp.
    *info = 2;
    bound = false;
    const double theta = 3 * (*fx - fp) / (*stp - *stx) + *dx + dp;
    const double scale = max3(std::fabs(theta), std::fabs(*dx), std::fabs(dp));
    double gamma = scale * std::sqrt(sqr(theta / scale) - (*dx / scale) * (dp / scale));
    if (*stp > *stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = ((gamma - dp) + gamma) + *dx;
    const double cubic = *stp + (p / q) * (*stx - *stp);
    const double secant = *stp + (dp / (dp - *dx)) * (*stx - *stp);
    new_step = std::fabs(cubic - *stp) > std::fabs(secant - *stp) ? cubic : secant;
    *brackt = true;
  } else if (std::fabs(dp) < std::fabs(*dx)) {
    // Same sign, derivative decreasing in magnitude. The cubic may not have a
    // minimiser in the right direction (clamped root, or r >= 0): then go to
    // the end of the admissible range.
    *info = 3;
    bound = true;
    const double theta = 3 * (*fx - fp) / (*stp - *stx) + *dx + dp;
    const double scale = max3(std::fabs(theta), std::fabs(*dx), std::fabs(dp));
    const double radicand = sqr(theta / scale) - (*dx / scale) * (dp / scale);
    double gamma = scale * std::sqrt(radicand > 0 ? radicand : 0);
    if (*stp > *stx) gamma = -gamma;
    const double p = (gamma - dp) + theta;
    const double q = (gamma + (*dx - dp)) + gamma;
    const double r = p / q;
    double cubic;
    if (r < 0 && gamma != 0)
      cubic = *stp + r * (*stx - *stp);
    else if (*stp > *stx)
      cubic = hi;
    else
      cubic = lo;
    const double secant = *stp + (dp / (dp - *dx)) * (*stx - *stp);
    if (*brackt)
      new_step = std::fabs(*stp - cubic) < std::fabs(*stp - secant) ? cubic : secant;
    else
      new_step = std::fabs(*stp - cubic) > std::fabs(*stp - secant) ? cubic : secant;
  } else {
    // Same sign, derivative not decreasing: interpolate towards sty when
    // bracketed, else extrapolate to the end of the range.
    *info = 4;
    bound = false;
    if (*brackt) {
      const double theta = 3 * (fp - *fy) / (*sty - *stp) + *dy + dp;
      const double scale = max3(std::fabs(theta), std::fabs(*dy), std::fabs(dp));
      double gamma = scale * std::sqrt(sqr(theta / scale) - (*dy / scale) * (dp / scale));
      if (*stp > *sty) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = ((gamma - dp) + gamma) + *dy;
      new_step = *stp + (p / q) * (*sty - *stp);
    } else {
      new_step = *stp > *stx ? hi : lo;
    }
  }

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
