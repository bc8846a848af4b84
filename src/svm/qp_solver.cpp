// The QP sub-problem solver: Hildreth-D'Esopo on the dual of the linearly
// independent part of a small box- and equality-constrained convex QP, and the
// process-wide retry policy around it (see qp_solver.h).
//
// Buffer layout of a solve with n variables and m equality constraints,
// N = 2(n + m): reduced linear (n) | dual matrix (N x N; first holds the copy of
// H that is inverted) | dual linear (N) | reduced eq coefs (n) | reduced eq
// const (m) | inverse Q (n x n) | previous dual (N) | reduced lower (n) |
// reduced upper (n) | start point s (n) | reduced hessian (n x n) | temp (n).
#include "svm/qp_solver.h"

#include <cmath>
#include <cstring>

#include "host/host_io.h"

int32_t maxiter = 200;
double opt_precision = 0.00001;
double lindep_sensitivity = 1e-8;
int32_t roundnumber = 0;
int32_t smallroundcount = 0;
int32_t precision_violations = 0;
double* primal = nullptr;
double* dual = nullptr;
int32_t* nonoptimal = nullptr;
double* buffer = nullptr;

namespace {

// What the work areas can hold: variables and equality constraints.
int32_t capacity_vars = 0;
int32_t capacity_eq = 0;

size_t buffer_doubles(size_t n, size_t m) {
  const size_t big_n = 2 * (n + m);
  return 2 * n * n + big_n * big_n + 2 * big_n + 6 * n + m;
}

// Process-wide areas: kept out of the per-call tracking so that the clean-up
// after an aborted call cannot free them under the next one.
template <typename T>
T* keep_resized(T* block, size_t count) {
  auto* resized = static_cast<T*>(my_realloc(block, sizeof(T) * count));
  svm_memory_keep(resized);
  return resized;
}

// Makes the areas hold n variables and m constraints (at least one, the form the
// sub-problems take); values already in primal are kept.
void ensure_work_areas(int32_t n, int32_t m) {
  if (n < 1) n = 1;
  if (m < 1) m = 1;
  if (primal != nullptr && n <= capacity_vars && m <= capacity_eq) return;
  const int32_t vars = n > capacity_vars ? n : capacity_vars;
  const int32_t eqs = m > capacity_eq ? m : capacity_eq;
  const size_t old_vars = primal == nullptr ? 0 : static_cast<size_t>(capacity_vars);
  const size_t old_dual =
      primal == nullptr ? 0 : 2 * static_cast<size_t>(capacity_vars + capacity_eq);
  const size_t dual_count = 2 * static_cast<size_t>(vars + eqs);
  primal = keep_resized(primal, static_cast<size_t>(vars));
  dual = keep_resized(dual, dual_count);
  nonoptimal = keep_resized(nonoptimal, static_cast<size_t>(vars));
  buffer =
      keep_resized(buffer, buffer_doubles(static_cast<size_t>(vars), static_cast<size_t>(eqs)));
  // A threshold read after a solve that wrote no multiplier must not see garbage.
  for (size_t i = old_dual; i < dual_count; i++) dual[i] = 0;
  for (size_t i = old_vars; i < static_cast<size_t>(vars); i++) primal[i] = 0;
  capacity_vars = vars;
  capacity_eq = eqs;
}

void print_problem(const quadratic_program* qp) {
  const int32_t n = qp->num_vars;
  host::print("\n\n");
  for (int32_t i = 0; i < n; i++) {
    host::print("%f: ", qp->linear[i]);
    for (int32_t j = 0; j < n; j++) host::print("%f ", qp->hessian[i * n + j]);
    host::print(": a=%.10f < %f", qp->initial[i], qp->upper[i]);
    host::print(": y=%f\n", qp->eq_coef[i]);
  }
  if (qp->num_eq != 0) {
    host::print("EQ: %f*x0", qp->eq_coef[0]);
    for (int32_t i = 1; i < n; i++) host::print(" + %f*x%d", qp->eq_coef[i], i);
    host::print(" = %f\n\n", -qp->eq_const[0]);
  }
}

void print_result(const quadratic_program* qp, double threshold) {
  const int32_t n = qp->num_vars;
  host::print("\n\n");
  double eq = qp->eq_const[0];
  for (int32_t i = 0; i < n; i++) {
    host::print("%f: ", qp->linear[i]);
    for (int32_t j = 0; j < n; j++) host::print("%f ", qp->hessian[i * n + j]);
    host::print(": a=%.30f", primal[i]);
    host::print(": nonopti=%d", nonoptimal[i]);
    host::print(": y=%f\n", qp->eq_coef[i]);
    eq += primal[i] * qp->eq_coef[i];
  }
  host::print("eq-constraint=%.30f\n", eq);
  host::print("b=%f\n", threshold);
  host::print(" smallroundcount=%d ", smallroundcount);
}

// t of the pair correction, clipped so that both variables stay in their boxes;
// `same_direction` moves b1 with b2 (y1 != y2 in case A), else against it.
double clip_pair_step(double t, double x1, double lo1, double hi1, double x2, double lo2,
                      double hi2, bool same_direction) {
  if (hi2 - x2 < t) t = hi2 - x2;
  if (x2 - lo2 < -t) t = -(x2 - lo2);
  if (same_direction) {
    if (hi1 - x1 < t) t = hi1 - x1;
    if (x1 - lo1 < -t) t = -(x1 - lo1);
  } else {
    if (hi1 - x1 < -t) t = -(hi1 - x1);
    if (x1 - lo1 < t) t = x1 - lo1;
  }
  return t;
}

void swap_flags(int32_t* flags, int32_t a, int32_t b) {
  const int32_t t = flags[a];
  flags[a] = flags[b];
  flags[b] = t;
}

}  // namespace

double* optimize_qp(quadratic_program* qp, double* kt_epsilon, int32_t nx, double* threshold,
                    learn_parm* parm) {
  roundnumber++;
  if (primal == nullptr) {
    ensure_work_areas(nx, 1);
    *threshold = 0;
    for (int32_t i = 0; i < capacity_vars; i++) primal[i] = 0;
  }
  ensure_work_areas(nx > qp->num_vars ? nx : qp->num_vars, qp->num_eq);

  if (verbosity >= 4) print_problem(qp);

  double progress = 0;
  int32_t result = optimize_hildreth_despo(
      qp->num_vars, qp->num_eq, opt_precision, *kt_epsilon, parm->bound_epsilon, maxiter, 0, 0,
      lindep_sensitivity, qp->hessian, qp->linear, qp->eq_coef, qp->eq_const, qp->lower, qp->upper,
      primal, qp->initial, dual, nonoptimal, buffer, &progress);
  if (verbosity >= 3) host::print("return(%d)...", result);

  // Larger working sets would be linearly dependent anyway.
  if (parm->feature_count < parm->qp_size_max) parm->qp_size_max = maxl(parm->feature_count, 2);

  if (result == QP_NOT_A_NUMBER) {
    lindep_sensitivity *= 2;
    if (parm->qp_size_max > 2) parm->qp_size_max--;
    precision_violations++;
  }

  // A NaN progress fails the test below and forces the two-variable solve too.
  if (!(result == QP_SOLVED && roundnumber % 31 != 0 && progress > 0)) {
    smallroundcount++;
    result = optimize_hildreth_despo(
        qp->num_vars, qp->num_eq, opt_precision, *kt_epsilon, parm->bound_epsilon, maxiter, 1, 1,
        lindep_sensitivity, qp->hessian, qp->linear, qp->eq_coef, qp->eq_const, qp->lower,
        qp->upper, primal, qp->initial, dual, nonoptimal, buffer, &progress);
    if (verbosity >= 3) host::print("return_srd(%d)...", result);
    if (result != QP_SOLVED && result != QP_SINGLE_VARIABLE) {
      precision_violations++;
      if (result == QP_ITERATIONS_EXHAUSTED) maxiter += 100;
      if (result == QP_NOT_A_NUMBER) {
        lindep_sensitivity *= 2;
        for (int32_t i = 0; i < qp->num_vars; i++) primal[i] = qp->initial[i];
      }
    }
  }

  if (precision_violations > 50) {
    precision_violations = 0;
    *kt_epsilon *= 10;
    if (verbosity >= 1) {
      host::print("\nWARNING: Relaxing epsilon on KT-Conditions (%f).\n", *kt_epsilon);
    }
  }

  *threshold = 0;
  if (qp->num_eq > 0 && result != QP_NOT_A_NUMBER) {
    const double b = dual[1] - dual[0];
    if (!std::isnan(b)) *threshold = b;
  }

  if (verbosity >= 4) print_result(qp, *threshold);
  return primal;
}

int32_t optimize_hildreth_despo(int32_t n, int32_t m, double precision, double kt_epsilon,
                                double bound_epsilon, int32_t iteration_budget,
                                int32_t require_primal, int32_t two_var_only,
                                double dependence_threshold, double* hessian, double* linear,
                                double* eq_coef, double* eq_const, double* lower, double* upper,
                                double* primal, double* initial, double* dual, int32_t* dependent,
                                double* buffer, double* progress) {
  const double tau = dependence_threshold;
  const size_t un = static_cast<size_t>(n);
  const size_t big_n = 2 * (un + static_cast<size_t>(m));
  double* reduced_linear = buffer;
  double* dual_matrix = reduced_linear + un;
  double* dual_linear = dual_matrix + big_n * big_n;
  double* reduced_eq_coef = dual_linear + big_n;
  double* reduced_eq_const = reduced_eq_coef + un;
  double* inverse = reduced_eq_const + m;
  double* dual_prev = inverse + un * un;
  double* reduced_lower = dual_prev + big_n;
  double* reduced_upper = reduced_lower + un;
  double* start = reduced_upper + un;
  double* reduced_hessian = start + un;
  double* temp = reduced_hessian + un * un;
  auto h = [&](int32_t i, int32_t j) -> double& { return hessian[i * n + j]; };

  // Steepest feasible pair: b1 can move down the gradient, b2 up it.
  int32_t b1 = -1, b2 = -1;
  double b1_value = 0, b2_value = 0;
  for (int32_t i = 0; i < n; i++) {
    double v = linear[i];
    for (int32_t j = 0; j < n; j++) v += initial[j] * h(i, j);
    v *= eq_coef[i];
    const bool at_lower = initial[i] <= lower[i] + bound_epsilon;
    const bool at_upper = initial[i] >= upper[i] - bound_epsilon;
    if (!((at_lower && eq_coef[i] < 0) || (at_upper && eq_coef[i] > 0))) {
      if (b1 < 0 || v < b1_value) {
        b1 = i;
        b1_value = v;
      }
    }
    if (!((at_lower && eq_coef[i] > 0) || (at_upper && eq_coef[i] < 0))) {
      if (b2 < 0 || v >= b2_value) {
        b2 = i;
        b2_value = v;
      }
    }
  }
  if (b1 < 0) b1 = b2;
  if (b2 < 0) b2 = b1;
  const bool have_pair = b1 >= 0;

  for (int32_t i = 0; i < n; i++) start[i] = initial[i];
  bool changed = false;

  double h11 = 0, h12 = 0, h22 = 0;
  if (have_pair) {
    h11 = h(b1, b1);
    h12 = h(b1, b2);
    h22 = h(b2, b2);
  }

  if (m == 1 && have_pair && b1 != b2) {
    const double y1 = eq_coef[b1], y2 = eq_coef[b2];
    double p1 = linear[b1], p2 = linear[b2];
    for (int32_t i = 0; i < n; i++) {
      if (i == b1 || i == b2) continue;
      p1 += start[i] * h(i, b1);
      p2 += start[i] * h(i, b2);
    }
    const double x1 = initial[b1], x2 = initial[b2];
    const double lo1 = lower[b1], hi1 = upper[b1], lo2 = lower[b2], hi2 = upper[b2];
    // Unconstrained optimum along the equality, from the raw linear terms.
    auto pair_optimum = [&] {
      const double r = y2 / y1;
      return (r * linear[b1] - linear[b2] + eq_const[0] * (h11 * r - h12 / y1)) /
                 (r * r * h11 + h22 - 2 * h12 * r) -
             x2;
    };
    if (h12 == h11 && h12 == h22) {
      if (y1 == y2 && p1 <= p2) {
        const double t = std::fmin(hi1 - x1, x2 - lo2);
        start[b1] = x1 + t;
        start[b2] = x2 - t;
        changed = true;
      } else if (y1 == y2) {
        const double t = std::fmin(hi2 - x2, x1 - lo1);
        start[b1] = x1 - t;
        start[b2] = x2 + t;
        changed = true;
      } else if (h11 > 0 || h22 > 0) {
        const double t = clip_pair_step(pair_optimum(), x1, lo1, hi1, x2, lo2, hi2, true);
        start[b1] = x1 + t;
        start[b2] = x2 + t;
        changed = true;
      }
    }
    if (-h12 == h11 && -h12 == h22) {
      if (y1 != y2 && p1 + p2 < 0) {
        const double t = std::fmin(hi1 - x1, hi2 - x2);
        start[b1] = x1 + t;
        start[b2] = x2 + t;
        changed = true;
      } else if (y1 != y2) {
        const double t = std::fmin(x1 - lo1, x2 - lo2);
        start[b1] = x1 - t;
        start[b2] = x2 - t;
        changed = true;
      } else if (h11 > 0 || h22 > 0) {
        const double t = clip_pair_step(pair_optimum(), x1, lo1, hi1, x2, lo2, hi2, false);
        start[b1] = x1 - t;
        start[b2] = x2 + t;
        changed = true;
      }
    }
  }

  // Adding a multiple of y y' is harmless under the equality and repairs zero
  // or dependent diagonals.
  double add = 0;
  if (m > 0 && have_pair) {
    if (std::fabs(h11) < tau || std::fabs(h22) < tau) {
      add = 0.093274;
    } else if ((h12 != 0 && h22 != 0 && std::fabs(h11 / h12 - h12 / h22) < tau) ||
               h11 * h22 <= h12 * h12) {
      // A pair block that rounding left indefinite has no dual solution: the
      // sweeps could never converge on it.
      add = 0.078274;
    }
  }

  if (m == 0) {
    for (const int32_t b : {b1, b2}) {
      if (b < 0 || std::fabs(h(b, b)) >= tau) continue;
      double p = linear[b];
      for (int32_t i = 0; i < n; i++) {
        if (i != b) p += start[i] * h(i, b);
      }
      start[b] = p < 0 ? upper[b] : lower[b];
    }
  }

  lcopy_matrix(hessian, n, dual_matrix);
  if (m == 1 && add > 0) {
    for (int32_t j = 0; j < n; j++) {
      for (int32_t k = 0; k < n; k++) dual_matrix[j * n + k] += add * eq_coef[j] * eq_coef[k];
    }
  } else {
    add = 0;
  }

  const int32_t second = b2 == 0 ? b1 : b2;
  const bool permuted = n > 2 && have_pair;
  if (permuted) {
    lswitchrk_matrix(dual_matrix, n, b1, 0);
    lswitchrk_matrix(dual_matrix, n, second, 1);
  }

  if (two_var_only) {
    for (int32_t i = 2; i < n; i++) dependent[i] = 1;
    if (m > 0) {
      if (n > 0) dependent[0] = 0;
      if (n > 1) dependent[1] = 0;
    } else {
      // One variable only, alternating between b1 and b2.
      if (n > 0) dependent[0] = smallroundcount % 2;
      if (n > 1) dependent[1] = (smallroundcount + 1) % 2;
    }
  } else {
    for (int32_t i = 0; i < n; i++) dependent[i] = 0;
  }

  linvert_matrix(dual_matrix, n, inverse, tau, dependent);

  if (permuted) {
    lswitchrk_matrix(inverse, n, 1, second);
    swap_flags(dependent, 1, second);
    lswitchrk_matrix(inverse, n, 0, b1);
    swap_flags(dependent, 0, b1);
  }

  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      reduced_hessian[i * n + j] = h(i, j) + (add > 0 ? add * eq_coef[i] * eq_coef[j] : 0);
    }
  }
  for (int32_t i = 0; i < n; i++) reduced_linear[i] = linear[i] + add * eq_const[0] * eq_coef[i];
  if (m > 0) reduced_eq_const[0] = -eq_const[0];

  // The dependent variables are held at s: their terms move into the linear
  // part and into the equality's constant.
  for (int32_t i = 0; i < n; i++) {
    if (!dependent[i]) continue;
    for (int32_t j = 0; j < n; j++) {
      if (!dependent[j]) reduced_linear[j] += start[i] * reduced_hessian[i * n + j];
    }
    if (m > 0) reduced_eq_const[0] -= start[i] * eq_coef[i];
  }

  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    if (dependent[i]) continue;
    reduced_linear[k] = reduced_linear[i];
    reduced_eq_coef[k] = eq_coef[i];
    reduced_lower[k] = lower[i];
    reduced_upper[k] = upper[i];
    primal[k] = start[i];
    k++;
  }
  // In place: the compacted element (r, c) never lies after its source.
  int32_t r = 0;
  for (int32_t i = 0; i < n; i++) {
    if (dependent[i]) continue;
    int32_t c = 0;
    for (int32_t j = 0; j < n; j++) {
      if (dependent[j]) continue;
      inverse[r * k + c] = inverse[i * n + j];
      reduced_hessian[r * k + c] = reduced_hessian[i * n + j];
      c++;
    }
    r++;
  }

  if (verbosity >= 3) host::print("real_qp_size(%d)...", k);

  if (k <= 1 && m > 0 && !changed) {
    for (int32_t i = 0; i < n; i++) primal[i] = initial[i];
    return QP_SINGLE_VARIABLE;
  }

  int32_t result = QP_SOLVED;
  if (!changed || k > 1) {
    result =
        solve_dual(k, m, precision, kt_epsilon, iteration_budget, reduced_hessian, reduced_linear,
                   reduced_eq_coef, reduced_eq_const, reduced_lower, reduced_upper, primal,
                   dual_matrix, dual_linear, inverse, dual, dual_prev, temp, require_primal);
  }

  int32_t next = k;
  for (int32_t i = n - 1; i >= 0; i--) {
    primal[i] = dependent[i] ? start[i] : primal[--next];
    temp[i] = primal[i];
  }

  const double before = calculate_qp_objective(n, hessian, linear, initial);
  const double after = calculate_qp_objective(n, hessian, linear, primal);
  *progress = before - after;
  if (verbosity >= 3) {
    host::print("before(%.30f)...after(%.30f)...result_sd(%d)...", before, after, result);
  }
  return result;
}

int32_t solve_dual(int32_t n, int32_t m, double precision, double kt_epsilon,
                   int32_t iteration_budget, double* hessian, double* linear, double* eq_coef,
                   double* eq_const, double* lower, double* upper, double* primal,
                   double* dual_matrix, double* dual_linear, double* inverse, double* dual,
                   double* dual_prev, double* temp, int32_t require_primal) {
  if (m != 0 && m != 1) host::print_error("SOLVE DUAL: inappropriate number of eq-constrains!\n");
  const int32_t big_n = 2 * (n + m);
  auto q = [&](int32_t i, int32_t j) { return inverse[i * n + j]; };
  auto d = [&](int32_t i, int32_t j) -> double& { return dual_matrix[i * big_n + j]; };
  // Reads H's upper triangle only.
  auto dist = [&](int32_t i, double b) {
    double v = linear[i] + 1 - b * eq_coef[i];
    for (int32_t j = 0; j < i; j++) v += primal[j] * hessian[j * n + i];
    for (int32_t j = i; j < n; j++) v += primal[j] * hessian[i * n + j];
    return v;
  };

  for (int32_t k = 0; k < big_n; k++) dual[k] = dual_prev[k] = 0;

  // Rows a constraint count other than 0 or 1 implies but never fills stay 0.
  for (int32_t i = 0; i < big_n * big_n; i++) dual_matrix[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      d(i, j) = q(i, j);
      d(n + i, j) = -q(i, j);
      d(i, n + j) = -q(i, j);
      d(n + i, n + j) = q(i, j);
    }
  }
  if (m > 0) {
    double t = 0;
    for (int32_t i = 0; i < n; i++) {
      double r = 0;
      for (int32_t j = 0; j < n; j++) r += eq_coef[j] * q(i, j);
      d(i, 2 * n) = r;
      d(i, 2 * n + 1) = -r;
      d(n + i, 2 * n) = -r;
      d(n + i, 2 * n + 1) = r;
      d(2 * n, i) = r;
      d(2 * n + 1, i) = -r;
      d(2 * n, n + i) = -r;
      d(2 * n + 1, n + i) = r;
      for (int32_t k = 0; k < n; k++) t += eq_coef[k] * eq_coef[i] * q(i, k);
    }
    d(2 * n, 2 * n) = t;
    d(2 * n, 2 * n + 1) = -t;
    d(2 * n + 1, 2 * n) = -t;
    d(2 * n + 1, 2 * n + 1) = t;
  }

  for (int32_t i = 0; i < big_n; i++) dual_linear[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    double w = 0;
    for (int32_t j = 0; j < n; j++) w += q(i, j) * linear[j];
    dual_linear[i] = upper[i] + w;
    dual_linear[n + i] = -lower[i] - w;
  }
  if (m > 0) {
    double u = 0;
    for (int32_t j = 0; j < n; j++) {
      for (int32_t k = 0; k < n; k++) u += eq_coef[k] * q(k, j) * linear[j];
    }
    dual_linear[2 * n] = eq_const[0] + u;
    dual_linear[2 * n + 1] = -eq_const[0] - u;
  }

  double maxviol = 999999;
  int32_t iter = 0;
  bool retrain = true;
  int32_t factor = 1;
  const int32_t budget = iteration_budget / 5;
  bool optimal = false;
  // The primal point of all-zero multipliers, for a budget too small for a sweep.
  for (int32_t i = 0; i < n; i++) temp[i] = linear[i];

  while (retrain && maxviol > 0 && iter < budget * factor) {
    iter++;
    while (maxviol > precision && iter < budget * factor) {
      iter++;
      maxviol = 0;
      for (int32_t k = 0; k < big_n; k++) {
        double v = dual_linear[k];
        for (int32_t j = 0; j < big_n; j++) v += d(k, j) * dual_prev[j];
        v -= d(k, k) * dual_prev[k];
        double value = -v / d(k, k);
        if (value < 0) value = 0;
        const double change = std::fabs(value - dual_prev[k]);
        if (change > maxviol) maxviol = change;
        dual[k] = dual_prev[k] = value;
      }
    }

    for (int32_t i = 0; i < n; i++) {
      temp[i] = dual[i] - dual[n + i] + linear[i];
      if (m > 0) temp[i] += eq_coef[i] * (dual[2 * n] - dual[2 * n + 1]);
    }
    for (int32_t i = 0; i < n; i++) {
      double x = 0;
      for (int32_t j = 0; j < n; j++) x -= q(i, j) * temp[j];
      if (x <= lower[i]) {
        x = lower[i];
      } else if (x >= upper[i]) {
        x = upper[i];
      }
      primal[i] = x;
    }

    const double b = m > 0 ? dual[2 * n + 1] - dual[2 * n] : 0;
    // Clip within a width that grows with the largest move a violation asks for.
    double epsilon_hide = 1e-20;
    for (int32_t i = 0; i < n; i++) {
      const double g = dist(i, b);
      if (primal[i] < upper[i] - epsilon_hide && g < 1 - kt_epsilon) {
        epsilon_hide = 2 * (upper[i] - primal[i]);
      } else if (primal[i] > lower[i] + epsilon_hide && g > 1 + kt_epsilon) {
        epsilon_hide = 2 * (primal[i] - lower[i]);
      }
    }
    for (int32_t i = 0; i < n; i++) {
      if (primal[i] <= lower[i] + epsilon_hide) {
        primal[i] = lower[i];
      } else if (primal[i] >= upper[i] - epsilon_hide) {
        primal[i] = upper[i];
      }
    }

    retrain = false;
    optimal = true;
    const double epsilon_a = 1e-15;
    for (int32_t i = 0; i < n; i++) {
      const double g = dist(i, b);
      if ((primal[i] < upper[i] - epsilon_a && g < 1 - kt_epsilon) ||
          (primal[i] > lower[i] + epsilon_a && g > 1 + kt_epsilon)) {
        retrain = true;
        optimal = false;
      }
    }
    if (m > 0) {
      double eq = -eq_const[0];
      for (int32_t i = 0; i < n; i++) eq += eq_coef[i] * primal[i];
      if (std::fabs(eq) > 1e-5) {
        retrain = true;
        optimal = false;
      }
    }
    if (retrain) {
      precision /= 10;
      if ((require_primal == 1 && factor < 50000) || factor < 5) factor++;
    }
  }

  if (!optimal) {
    for (int32_t i = 0; i < n; i++) {
      double x = 0;
      for (int32_t j = 0; j < n; j++) x -= q(i, j) * temp[j];
      if (x <= lower[i] + 1e-15) {
        x = lower[i];
      } else if (x >= upper[i] - 1e-15) {
        x = upper[i];
      }
      primal[i] = x;
    }
  }

  double nan_test = 0;
  for (int32_t i = 0; i < n; i++) nan_test += primal[i];
  if (m > 0) {
    const double plus = dual[2 * n], minus = dual[2 * n + 1];
    std::memmove(dual + 2, dual, sizeof(double) * 2 * static_cast<size_t>(n));
    dual[0] = plus;
    dual[1] = minus;
    nan_test += plus + minus;
  }

  if (std::isnan(nan_test)) return QP_NOT_A_NUMBER;
  if (optimal) return QP_SOLVED;
  if (maxviol == 0) return QP_DUAL_CONVERGED;
  return QP_ITERATIONS_EXHAUSTED;
}

void linvert_matrix(double* matrix, int32_t depth, double* inverse, double dependence_threshold,
                    int32_t* dependent) {
  auto a = [&](int32_t i, int32_t j) -> double& { return matrix[i * depth + j]; };
  auto inv = [&](int32_t i, int32_t j) -> double& { return inverse[i * depth + j]; };
  for (int32_t i = 0; i < depth; i++) {
    for (int32_t j = 0; j < depth; j++) inv(i, j) = i == j ? 1 : 0;
  }
  for (int32_t i = 0; i < depth; i++) {
    if (dependent[i] != 0 || std::fabs(a(i, i)) < dependence_threshold) {
      dependent[i] = 1;
      continue;
    }
    for (int32_t j = i + 1; j < depth; j++) {
      const double f = a(j, i) / a(i, i);
      for (int32_t k = i; k < depth; k++) a(j, k) -= f * a(i, k);
      for (int32_t k = 0; k < depth; k++) inv(j, k) -= f * inv(i, k);
    }
  }
  for (int32_t i = depth - 1; i >= 0; i--) {
    if (dependent[i]) continue;
    const double scale = 1 / a(i, i);
    for (int32_t k = 0; k < depth; k++) inv(i, k) *= scale;
    a(i, i) = 1;
    for (int32_t j = i - 1; j >= 0; j--) {
      const double f = a(j, i);
      a(j, i) = 0;
      for (int32_t k = 0; k < depth; k++) inv(j, k) -= f * inv(i, k);
    }
  }
}

void lswitchrk_matrix(double* matrix, int32_t depth, int32_t r1, int32_t r2) {
  lswitch_rows_matrix(matrix, depth, r1, r2);
  for (int32_t i = 0; i < depth; i++) {
    const double t = matrix[i * depth + r1];
    matrix[i * depth + r1] = matrix[i * depth + r2];
    matrix[i * depth + r2] = t;
  }
}

double calculate_qp_objective(int32_t n, double* hessian, double* linear, double* x) {
  double objective = 0;
  for (int32_t i = 0; i < n; i++) {
    objective += 0.5 * hessian[i * n + i] * x[i] * x[i] + linear[i] * x[i];
    for (int32_t j = 0; j < i; j++) objective += hessian[j * n + i] * x[j] * x[i];
  }
  return objective;
}

void lcopy_matrix(double* source, int32_t depth, double* destination) {
  const size_t count = static_cast<size_t>(depth) * static_cast<size_t>(depth);
  for (size_t i = 0; i < count; i++) destination[i] = source[i];
}

void ladd_matrix(double* matrix, int32_t depth, double value) {
  const size_t count = static_cast<size_t>(depth) * static_cast<size_t>(depth);
  for (size_t i = 0; i < count; i++) matrix[i] += value;
}

void lswitch_rows_matrix(double* matrix, int32_t depth, int32_t r1, int32_t r2) {
  for (int32_t i = 0; i < depth; i++) {
    const double t = matrix[r1 * depth + i];
    matrix[r1 * depth + i] = matrix[r2 * depth + i];
    matrix[r2 * depth + i] = t;
  }
}

void lprint_matrix(double* matrix, int32_t depth) {
  for (int32_t i = 0; i < depth; i++) {
    for (int32_t j = 0; j < depth; j++) host::print("%5.2f ", matrix[i * depth + j]);
    host::print("\n");
  }
  host::print("\n");
}

void reset_qp_solver_settings() {
  maxiter = 200;
  opt_precision = 0.00001;
  lindep_sensitivity = 1e-8;
  roundnumber = 0;
  smallroundcount = 0;
  precision_violations = 0;
}

void reset_qp_solver_state() {
  my_free(primal);
  my_free(dual);
  my_free(nonoptimal);
  my_free(buffer);
  primal = dual = buffer = nullptr;
  nonoptimal = nullptr;
  capacity_vars = capacity_eq = 0;
  reset_qp_solver_settings();
}
