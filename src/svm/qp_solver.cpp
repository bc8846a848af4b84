// The QP sub-problem solver: Hildreth-D'Esopo on the dual of the linearly
// independent part of a small box- and equality-constrained convex QP, and the
// process-wide retry policy around it (see qp_solver.h).
//
// A solve runs as steps over one solve_state: choose the steepest feasible pair,
// correct the start along it, stiffen H, flag and invert the independent part,
// build the reduced problem, solve its dual (set up D and d, sweep in rounds,
// test the primal point), and read the primal back.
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

namespace {

qp_solver_settings qp_settings;

// The four work areas and what they can hold. The process-wide record lives for
// the process and only grows; a direct solve passes the caller's own areas.
struct qp_work_areas {
  double* primal = nullptr;       // solution, returned by optimize_qp
  double* dual = nullptr;         // multipliers; [0], [1]: the equality's after a solve with m = 1
  int32_t* nonoptimal = nullptr;  // dependent flags of the last solve
  double* buffer = nullptr;       // scratch of one solve (layout above)
  int32_t capacity_vars = 0;
  int32_t capacity_eq = 0;
};

qp_work_areas qp_work;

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
void ensure_work_areas(qp_work_areas& work, int32_t n, int32_t m) {
  if (n < 1) n = 1;
  if (m < 1) m = 1;
  if (work.primal != nullptr && n <= work.capacity_vars && m <= work.capacity_eq) return;
  const int32_t vars = n > work.capacity_vars ? n : work.capacity_vars;
  const int32_t eqs = m > work.capacity_eq ? m : work.capacity_eq;
  const size_t old_vars = work.primal == nullptr ? 0 : static_cast<size_t>(work.capacity_vars);
  const size_t old_dual =
      work.primal == nullptr ? 0 : 2 * static_cast<size_t>(work.capacity_vars + work.capacity_eq);
  const size_t dual_count = 2 * static_cast<size_t>(vars + eqs);
  work.primal = keep_resized(work.primal, static_cast<size_t>(vars));
  work.dual = keep_resized(work.dual, dual_count);
  work.nonoptimal = keep_resized(work.nonoptimal, static_cast<size_t>(vars));
  work.buffer = keep_resized(work.buffer,
                             buffer_doubles(static_cast<size_t>(vars), static_cast<size_t>(eqs)));
  // A threshold read after a solve that wrote no multiplier must not see garbage.
  for (size_t i = old_dual; i < dual_count; i++) work.dual[i] = 0;
  for (size_t i = old_vars; i < static_cast<size_t>(vars); i++) work.primal[i] = 0;
  work.capacity_vars = vars;
  work.capacity_eq = eqs;
}

void release_work_areas(qp_work_areas& work) {
  my_free(work.primal);
  my_free(work.dual);
  my_free(work.nonoptimal);
  my_free(work.buffer);
  work = qp_work_areas{};
}

void print_problem(const quadratic_program& qp) {
  const int32_t n = qp.num_vars;
  host::print("\n\n");
  for (int32_t i = 0; i < n; i++) {
    host::print("%f: ", qp.linear[i]);
    for (int32_t j = 0; j < n; j++) host::print("%f ", qp.hessian[i * n + j]);
    host::print(": a=%.10f < %f", qp.initial[i], qp.upper[i]);
    host::print(": y=%f\n", qp.eq_coef[i]);
  }
  if (qp.num_eq != 0) {
    host::print("EQ: %f*x0", qp.eq_coef[0]);
    for (int32_t i = 1; i < n; i++) host::print(" + %f*x%d", qp.eq_coef[i], i);
    host::print(" = %f\n\n", -qp.eq_const[0]);
  }
}

void print_result(const quadratic_program& qp, const qp_work_areas& work, double threshold) {
  const int32_t n = qp.num_vars;
  host::print("\n\n");
  double eq = qp.eq_const[0];
  for (int32_t i = 0; i < n; i++) {
    host::print("%f: ", qp.linear[i]);
    for (int32_t j = 0; j < n; j++) host::print("%f ", qp.hessian[i * n + j]);
    host::print(": a=%.30f", work.primal[i]);
    host::print(": nonopti=%d", work.nonoptimal[i]);
    host::print(": y=%f\n", qp.eq_coef[i]);
    eq += work.primal[i] * qp.eq_coef[i];
  }
  host::print("eq-constraint=%.30f\n", eq);
  host::print("b=%f\n", threshold);
  host::print(" smallroundcount=%d ", qp_settings.smallroundcount);
}

// How one optimize_hildreth_despo solve runs.
struct solve_options {
  double precision;  // target largest dual change per sweep
  double kt_epsilon;
  double bound_epsilon;
  int32_t iteration_budget;
  int32_t require_primal;  // allow many more rounds for a primal-optimal point
  int32_t two_var_only;
  double dependence_threshold;  // tau
  int32_t smallroundcount;      // its parity picks the one variable freed when m = 0
};

// The regions of the buffer for one solve (the layout above).
struct buffer_regions {
  double* reduced_linear;
  double* dual_matrix;
  double* dual_linear;
  double* reduced_eq_coef;
  double* reduced_eq_const;
  double* inverse;
  double* dual_prev;
  double* reduced_lower;
  double* reduced_upper;
  double* start;
  double* reduced_hessian;
  double* temp;
};

buffer_regions carve_buffer(double* buffer, int32_t n, int32_t m) {
  const size_t un = static_cast<size_t>(n);
  const size_t big_n = 2 * (un + static_cast<size_t>(m));
  buffer_regions r;
  r.reduced_linear = buffer;
  r.dual_matrix = r.reduced_linear + un;
  r.dual_linear = r.dual_matrix + big_n * big_n;
  r.reduced_eq_coef = r.dual_linear + big_n;
  r.reduced_eq_const = r.reduced_eq_coef + un;
  r.inverse = r.reduced_eq_const + m;
  r.dual_prev = r.inverse + un * un;
  r.reduced_lower = r.dual_prev + big_n;
  r.reduced_upper = r.reduced_lower + un;
  r.start = r.reduced_upper + un;
  r.reduced_hessian = r.start + un;
  r.temp = r.reduced_hessian + un * un;
  return r;
}

// What the steps of one optimize_hildreth_despo solve share.
struct solve_state {
  const quadratic_program& qp;  // n, m, H, c, y, y0, lo, hi and the start x0
  const solve_options& options;
  qp_work_areas& work;  // primal, dual and the dependent flags (nonoptimal)
  buffer_regions at;
  int32_t b1 = -1;  // steepest feasible pair: b1 can move down the gradient,
  int32_t b2 = -1;  // b2 up it; both -1 when no variable can move
  double h11 = 0, h12 = 0, h22 = 0;
  bool changed = false;  // a pair correction moved s
  double add = 0;        // multiple of yy' added to H
  int32_t k = 0;         // independent variables

  bool have_pair() const { return b1 >= 0; }
  double h(int32_t i, int32_t j) const { return qp.hessian[i * qp.num_vars + j]; }
};

void choose_pair(solve_state& s) {
  const quadratic_program& qp = s.qp;
  const double bound_epsilon = s.options.bound_epsilon;
  double b1_value = 0, b2_value = 0;
  for (int32_t i = 0; i < qp.num_vars; i++) {
    double v = qp.linear[i];
    for (int32_t j = 0; j < qp.num_vars; j++) v += qp.initial[j] * s.h(i, j);
    v *= qp.eq_coef[i];
    const bool at_lower = qp.initial[i] <= qp.lower[i] + bound_epsilon;
    const bool at_upper = qp.initial[i] >= qp.upper[i] - bound_epsilon;
    if (!((at_lower && qp.eq_coef[i] < 0) || (at_upper && qp.eq_coef[i] > 0))) {
      if (s.b1 < 0 || v < b1_value) {
        s.b1 = i;
        b1_value = v;
      }
    }
    if (!((at_lower && qp.eq_coef[i] > 0) || (at_upper && qp.eq_coef[i] < 0))) {
      if (s.b2 < 0 || v >= b2_value) {
        s.b2 = i;
        b2_value = v;
      }
    }
  }
  if (s.b1 < 0) s.b1 = s.b2;
  if (s.b2 < 0) s.b2 = s.b1;
  if (s.have_pair()) {
    s.h11 = s.h(s.b1, s.b1);
    s.h12 = s.h(s.b1, s.b2);
    s.h22 = s.h(s.b2, s.b2);
  }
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

// s = x0, then moved along the equality when the pair's quadratic terms are
// identical (case A) or opposite (case B), where the dual of the pair would be
// singular.
void correct_pair_start(solve_state& s) {
  const quadratic_program& qp = s.qp;
  const int32_t n = qp.num_vars, b1 = s.b1, b2 = s.b2;
  double* start = s.at.start;
  for (int32_t i = 0; i < n; i++) start[i] = qp.initial[i];
  if (!(qp.num_eq == 1 && s.have_pair() && b1 != b2)) return;

  const double h11 = s.h11, h12 = s.h12, h22 = s.h22;
  const double y1 = qp.eq_coef[b1], y2 = qp.eq_coef[b2];
  double p1 = qp.linear[b1], p2 = qp.linear[b2];
  for (int32_t i = 0; i < n; i++) {
    if (i == b1 || i == b2) continue;
    p1 += start[i] * s.h(i, b1);
    p2 += start[i] * s.h(i, b2);
  }
  const double x1 = qp.initial[b1], x2 = qp.initial[b2];
  const double lo1 = qp.lower[b1], hi1 = qp.upper[b1], lo2 = qp.lower[b2], hi2 = qp.upper[b2];
  // The pair's optimum along the equality, from the raw linear terms.
  auto pair_optimum = [&] {
    const double r = y2 / y1;
    return (r * qp.linear[b1] - qp.linear[b2] + qp.eq_const[0] * (h11 * r - h12 / y1)) /
               (r * r * h11 + h22 - 2 * h12 * r) -
           x2;
  };
  if (h12 == h11 && h12 == h22) {
    if (y1 == y2 && p1 <= p2) {
      const double t = std::fmin(hi1 - x1, x2 - lo2);
      start[b1] = x1 + t;
      start[b2] = x2 - t;
      s.changed = true;
    } else if (y1 == y2) {
      const double t = std::fmin(hi2 - x2, x1 - lo1);
      start[b1] = x1 - t;
      start[b2] = x2 + t;
      s.changed = true;
    } else if (h11 > 0 || h22 > 0) {
      const double t = clip_pair_step(pair_optimum(), x1, lo1, hi1, x2, lo2, hi2, true);
      start[b1] = x1 + t;
      start[b2] = x2 + t;
      s.changed = true;
    }
  }
  if (-h12 == h11 && -h12 == h22) {
    if (y1 != y2 && p1 + p2 < 0) {
      const double t = std::fmin(hi1 - x1, hi2 - x2);
      start[b1] = x1 + t;
      start[b2] = x2 + t;
      s.changed = true;
    } else if (y1 != y2) {
      const double t = std::fmin(x1 - lo1, x2 - lo2);
      start[b1] = x1 - t;
      start[b2] = x2 - t;
      s.changed = true;
    } else if (h11 > 0 || h22 > 0) {
      const double t = clip_pair_step(pair_optimum(), x1, lo1, hi1, x2, lo2, hi2, false);
      start[b1] = x1 - t;
      start[b2] = x2 + t;
      s.changed = true;
    }
  }
}

// Each kernel value sums products rounded to single precision (relative error
// u = 2^-24 each), which moves h11 h22 - h12^2 by up to 4u h11 h22: a pair block
// whose determinant lies within that of 0 may be singular.
constexpr double kRoundingOfPairDeterminant = 0x1p-22;

// Adding a multiple of y y' is harmless under the equality and repairs zero or
// dependent diagonals.
void choose_stiffening(solve_state& s) {
  const double tau = s.options.dependence_threshold;
  if (!(s.qp.num_eq > 0 && s.have_pair())) return;
  const double h11 = s.h11, h12 = s.h12, h22 = s.h22;
  if (std::fabs(h11) < tau || std::fabs(h22) < tau) {
    s.add = 0.093274;
  } else if ((h12 != 0 && h22 != 0 && std::fabs(h11 / h12 - h12 / h22) < tau) ||
             h11 * h22 <= h12 * h12 ||
             h11 * h22 - h12 * h12 <= kRoundingOfPairDeterminant * h11 * h22) {
    // A pair block that rounding left indefinite has no dual solution: the
    // sweeps could never converge on it. One that rounding left barely
    // definite has one, but the sweeps need passes of the order of
    // (h11 + h22)^2 / det to reach it, far beyond any budget, and every retry
    // starts again from zero multipliers.
    s.add = 0.078274;
  }
}

// Without an equality a pair variable with a zero diagonal goes to the bound
// its gradient points to.
void bound_flat_pair_variables(solve_state& s) {
  const quadratic_program& qp = s.qp;
  for (const int32_t b : {s.b1, s.b2}) {
    if (b < 0 || std::fabs(s.h(b, b)) >= s.options.dependence_threshold) continue;
    double p = qp.linear[b];
    for (int32_t i = 0; i < qp.num_vars; i++) {
      if (i != b) p += s.at.start[i] * s.h(i, b);
    }
    s.at.start[b] = p < 0 ? qp.upper[b] : qp.lower[b];
  }
}

// Before the inversion: a two-variable solve holds all but the pair (moved to
// positions 0 and 1) fixed.
void preset_dependent_flags(solve_state& s) {
  const int32_t n = s.qp.num_vars;
  int32_t* dependent = s.work.nonoptimal;
  if (!s.options.two_var_only) {
    for (int32_t i = 0; i < n; i++) dependent[i] = 0;
    return;
  }
  for (int32_t i = 2; i < n; i++) dependent[i] = 1;
  if (s.qp.num_eq > 0) {
    if (n > 0) dependent[0] = 0;
    if (n > 1) dependent[1] = 0;
  } else {
    // One variable only, alternating between b1 and b2.
    if (n > 0) dependent[0] = s.options.smallroundcount % 2;
    if (n > 1) dependent[1] = (s.options.smallroundcount + 1) % 2;
  }
}

void swap_flags(int32_t* flags, int32_t a, int32_t b) {
  const int32_t t = flags[a];
  flags[a] = flags[b];
  flags[b] = t;
}

// Q = the inverse of the independent part of H (+ add yy'), the pair pivoted
// first; the dependent flags are set on the way.
void invert_independent_part(solve_state& s) {
  const quadratic_program& qp = s.qp;
  const int32_t n = qp.num_vars;
  double* dual_matrix = s.at.dual_matrix;
  lcopy_matrix(qp.hessian, n, dual_matrix);
  if (qp.num_eq == 1 && s.add > 0) {
    for (int32_t j = 0; j < n; j++) {
      for (int32_t k = 0; k < n; k++) {
        dual_matrix[j * n + k] += s.add * qp.eq_coef[j] * qp.eq_coef[k];
      }
    }
  } else {
    s.add = 0;
  }

  const int32_t second = s.b2 == 0 ? s.b1 : s.b2;
  const bool permuted = n > 2 && s.have_pair();
  if (permuted) {
    lswitchrk_matrix(dual_matrix, n, s.b1, 0);
    lswitchrk_matrix(dual_matrix, n, second, 1);
  }
  preset_dependent_flags(s);
  linvert_matrix(dual_matrix, n, s.at.inverse, s.options.dependence_threshold, s.work.nonoptimal);
  if (permuted) {
    lswitchrk_matrix(s.at.inverse, n, 1, second);
    swap_flags(s.work.nonoptimal, 1, second);
    lswitchrk_matrix(s.at.inverse, n, 0, s.b1);
    swap_flags(s.work.nonoptimal, 0, s.b1);
  }
}

// H' = H + add yy', c' = c + add y0 y and the constant e = -y0, with the
// dependent variables held at s: their terms move into c' and e.
void fold_in_dependent_variables(solve_state& s) {
  const quadratic_program& qp = s.qp;
  const int32_t n = qp.num_vars, m = qp.num_eq;
  const int32_t* dependent = s.work.nonoptimal;
  const buffer_regions& at = s.at;
  const double add = s.add;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      at.reduced_hessian[i * n + j] =
          s.h(i, j) + (add > 0 ? add * qp.eq_coef[i] * qp.eq_coef[j] : 0);
    }
  }
  for (int32_t i = 0; i < n; i++) {
    at.reduced_linear[i] = qp.linear[i] + add * qp.eq_const[0] * qp.eq_coef[i];
  }
  if (m > 0) at.reduced_eq_const[0] = -qp.eq_const[0];
  for (int32_t i = 0; i < n; i++) {
    if (!dependent[i]) continue;
    for (int32_t j = 0; j < n; j++) {
      if (!dependent[j]) at.reduced_linear[j] += at.start[i] * at.reduced_hessian[i * n + j];
    }
    if (m > 0) at.reduced_eq_const[0] -= at.start[i] * qp.eq_coef[i];
  }
}

// The reduced problem in the k independent variables, compacted in order;
// primal receives their start values.
void compact_independent_variables(solve_state& s) {
  const quadratic_program& qp = s.qp;
  const int32_t n = qp.num_vars;
  const int32_t* dependent = s.work.nonoptimal;
  const buffer_regions& at = s.at;
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    if (dependent[i]) continue;
    at.reduced_linear[k] = at.reduced_linear[i];
    at.reduced_eq_coef[k] = qp.eq_coef[i];
    at.reduced_lower[k] = qp.lower[i];
    at.reduced_upper[k] = qp.upper[i];
    s.work.primal[k] = at.start[i];
    k++;
  }
  // In place: the compacted element (r, c) never lies after its source.
  int32_t r = 0;
  for (int32_t i = 0; i < n; i++) {
    if (dependent[i]) continue;
    int32_t c = 0;
    for (int32_t j = 0; j < n; j++) {
      if (dependent[j]) continue;
      at.inverse[r * k + c] = at.inverse[i * n + j];
      at.reduced_hessian[r * k + c] = at.reduced_hessian[i * n + j];
      c++;
    }
    r++;
  }
  s.k = k;
}

// Walking down from the end, an independent variable takes the next reduced
// value, a dependent one its start.
void read_primal_back(solve_state& s) {
  const int32_t* dependent = s.work.nonoptimal;
  double* primal = s.work.primal;
  int32_t next = s.k;
  for (int32_t i = s.qp.num_vars - 1; i >= 0; i--) {
    primal[i] = dependent[i] ? s.at.start[i] : primal[--next];
    s.at.temp[i] = primal[i];
  }
}

// The reduced problem of solve_dual with its work regions: minimise
// 1/2 x'Hx + c'x over lo <= x <= hi and, with m = 1, y'x = e, given Q = H^-1,
// through the 2(n + m) non-negative multipliers of its constraints.
struct dual_problem {
  int32_t n;
  int32_t m;
  int32_t big_n;  // N: upper bounds, lower bounds, then the equality as two inequalities
  const double* hessian;
  const double* linear;
  const double* eq_coef;
  const double* eq_const;  // e
  const double* lower;
  const double* upper;
  const double* inverse;  // Q
  double* primal;         // x
  double* dual;           // the multipliers
  double* dual_prev;      // the multipliers the sweep reads
  double* dual_matrix;    // D (N x N)
  double* dual_linear;    // d (N)
  double* temp;           // c plus the multipliers' pull, x = -Q temp

  double q(int32_t i, int32_t j) const { return inverse[i * n + j]; }
  double& d(int32_t i, int32_t j) const { return dual_matrix[i * big_n + j]; }
  // The KT measure of variable i at threshold b; reads H's upper triangle only.
  double dist(int32_t i, double b) const {
    double v = linear[i] + 1 - b * eq_coef[i];
    for (int32_t j = 0; j < i; j++) v += primal[j] * hessian[j * n + i];
    for (int32_t j = i; j < n; j++) v += primal[j] * hessian[i * n + j];
    return v;
  }
};

dual_problem reduced_dual_problem(const solve_state& s) {
  const buffer_regions& at = s.at;
  const int32_t m = s.qp.num_eq;
  return dual_problem{s.k,
                      m,
                      2 * (s.k + m),
                      at.reduced_hessian,
                      at.reduced_linear,
                      at.reduced_eq_coef,
                      at.reduced_eq_const,
                      at.reduced_lower,
                      at.reduced_upper,
                      at.inverse,
                      s.work.primal,
                      s.work.dual,
                      at.dual_prev,
                      at.dual_matrix,
                      at.dual_linear,
                      at.temp};
}

void build_dual_matrix(const dual_problem& p) {
  const int32_t n = p.n;
  // Rows a constraint count other than 0 or 1 implies but never fills stay 0.
  for (int32_t i = 0; i < p.big_n * p.big_n; i++) p.dual_matrix[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      p.d(i, j) = p.q(i, j);
      p.d(n + i, j) = -p.q(i, j);
      p.d(i, n + j) = -p.q(i, j);
      p.d(n + i, n + j) = p.q(i, j);
    }
  }
  if (p.m > 0) {
    double t = 0;
    for (int32_t i = 0; i < n; i++) {
      double r = 0;
      for (int32_t j = 0; j < n; j++) r += p.eq_coef[j] * p.q(i, j);
      p.d(i, 2 * n) = r;
      p.d(i, 2 * n + 1) = -r;
      p.d(n + i, 2 * n) = -r;
      p.d(n + i, 2 * n + 1) = r;
      p.d(2 * n, i) = r;
      p.d(2 * n + 1, i) = -r;
      p.d(2 * n, n + i) = -r;
      p.d(2 * n + 1, n + i) = r;
      for (int32_t k = 0; k < n; k++) t += p.eq_coef[k] * p.eq_coef[i] * p.q(i, k);
    }
    p.d(2 * n, 2 * n) = t;
    p.d(2 * n, 2 * n + 1) = -t;
    p.d(2 * n + 1, 2 * n) = -t;
    p.d(2 * n + 1, 2 * n + 1) = t;
  }
}

void build_dual_linear(const dual_problem& p) {
  const int32_t n = p.n;
  for (int32_t i = 0; i < p.big_n; i++) p.dual_linear[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    double w = 0;
    for (int32_t j = 0; j < n; j++) w += p.q(i, j) * p.linear[j];
    p.dual_linear[i] = p.upper[i] + w;
    p.dual_linear[n + i] = -p.lower[i] - w;
  }
  if (p.m > 0) {
    double u = 0;
    for (int32_t j = 0; j < n; j++) {
      for (int32_t k = 0; k < n; k++) u += p.eq_coef[k] * p.q(k, j) * p.linear[j];
    }
    p.dual_linear[2 * n] = p.eq_const[0] + u;
    p.dual_linear[2 * n + 1] = -p.eq_const[0] - u;
  }
}

// The rounds of solve_dual: sweeps until the largest change falls to the
// precision, then a test of the primal point; a failed test lowers the
// precision tenfold and may extend the budget.
struct sweep_rounds {
  double precision;
  int32_t budget;  // sweeps per unit of factor
  int32_t factor = 1;
  int32_t iter = 0;
  double maxviol = 999999;  // largest multiplier change of the last sweep
  bool retrain = true;
  bool optimal = false;

  bool budget_left() const { return iter < budget * factor; }
};

// One Hildreth-D'Esopo pass: each multiplier in turn minimises the dual over
// itself, clipped at 0, reading the values already updated. Returns the largest
// change.
double sweep(const dual_problem& p) {
  double maxviol = 0;
  for (int32_t k = 0; k < p.big_n; k++) {
    double v = p.dual_linear[k];
    for (int32_t j = 0; j < p.big_n; j++) v += p.d(k, j) * p.dual_prev[j];
    v -= p.d(k, k) * p.dual_prev[k];
    double value = -v / p.d(k, k);
    if (value < 0) value = 0;
    const double change = std::fabs(value - p.dual_prev[k]);
    if (change > maxviol) maxviol = change;
    p.dual[k] = p.dual_prev[k] = value;
  }
  return maxviol;
}

// Sweeps between two interrupt checks: a few milliseconds on the largest
// sub-problems, and a budget can run to tens of millions of sweeps.
constexpr int32_t kSweepsPerInterruptCheck = 1 << 16;

void sweep_to_precision(const dual_problem& p, sweep_rounds& rounds) {
  while (rounds.maxviol > rounds.precision && rounds.budget_left()) {
    rounds.iter++;
    if (rounds.iter % kSweepsPerInterruptCheck == 0) host::check_interrupt();
    rounds.maxviol = sweep(p);
  }
}

// -(Q temp)_i: the primal value of variable i before clipping.
double unclipped_primal(const dual_problem& p, int32_t i) {
  double x = 0;
  for (int32_t j = 0; j < p.n; j++) x -= p.q(i, j) * p.temp[j];
  return x;
}

void primal_from_multipliers(const dual_problem& p) {
  const int32_t n = p.n;
  for (int32_t i = 0; i < n; i++) {
    p.temp[i] = p.dual[i] - p.dual[n + i] + p.linear[i];
    if (p.m > 0) p.temp[i] += p.eq_coef[i] * (p.dual[2 * n] - p.dual[2 * n + 1]);
  }
  for (int32_t i = 0; i < n; i++) {
    double x = unclipped_primal(p, i);
    if (x <= p.lower[i]) {
      x = p.lower[i];
    } else if (x >= p.upper[i]) {
      x = p.upper[i];
    }
    p.primal[i] = x;
  }
}

// Clip within a width that grows with the largest move a violation asks for.
void clip_to_violation_width(const dual_problem& p, double b, double kt_epsilon) {
  double epsilon_hide = 1e-20;
  for (int32_t i = 0; i < p.n; i++) {
    const double g = p.dist(i, b);
    if (p.primal[i] < p.upper[i] - epsilon_hide && g < 1 - kt_epsilon) {
      epsilon_hide = 2 * (p.upper[i] - p.primal[i]);
    } else if (p.primal[i] > p.lower[i] + epsilon_hide && g > 1 + kt_epsilon) {
      epsilon_hide = 2 * (p.primal[i] - p.lower[i]);
    }
  }
  for (int32_t i = 0; i < p.n; i++) {
    if (p.primal[i] <= p.lower[i] + epsilon_hide) {
      p.primal[i] = p.lower[i];
    } else if (p.primal[i] >= p.upper[i] - epsilon_hide) {
      p.primal[i] = p.upper[i];
    }
  }
}

// The KT conditions within kt_epsilon and the equality within 1e-5.
bool primal_is_optimal(const dual_problem& p, double b, double kt_epsilon) {
  bool optimal = true;
  const double epsilon_a = 1e-15;
  for (int32_t i = 0; i < p.n; i++) {
    const double g = p.dist(i, b);
    if ((p.primal[i] < p.upper[i] - epsilon_a && g < 1 - kt_epsilon) ||
        (p.primal[i] > p.lower[i] + epsilon_a && g > 1 + kt_epsilon)) {
      optimal = false;
    }
  }
  if (p.m > 0) {
    double eq = -p.eq_const[0];
    for (int32_t i = 0; i < p.n; i++) eq += p.eq_coef[i] * p.primal[i];
    if (std::fabs(eq) > 1e-5) optimal = false;
  }
  return optimal;
}

void run_round(const dual_problem& p, sweep_rounds& rounds, double kt_epsilon,
               int32_t require_primal) {
  rounds.iter++;
  sweep_to_precision(p, rounds);
  primal_from_multipliers(p);
  const double b = p.m > 0 ? p.dual[2 * p.n + 1] - p.dual[2 * p.n] : 0;
  clip_to_violation_width(p, b, kt_epsilon);
  rounds.optimal = primal_is_optimal(p, b, kt_epsilon);
  rounds.retrain = !rounds.optimal;
  if (rounds.retrain) {
    rounds.precision /= 10;
    if ((require_primal == 1 && rounds.factor < 50000) || rounds.factor < 5) rounds.factor++;
  }
}

// The last primal point from temp, clipped to within 1e-15 of the bounds.
void primal_from_last_temp(const dual_problem& p) {
  for (int32_t i = 0; i < p.n; i++) {
    double x = unclipped_primal(p, i);
    if (x <= p.lower[i] + 1e-15) {
      x = p.lower[i];
    } else if (x >= p.upper[i] - 1e-15) {
      x = p.upper[i];
    }
    p.primal[i] = x;
  }
}

// With m = 1 the equality's two multipliers move to dual[0] and dual[1], the
// rest up by two. Returns a sum that is NaN if any value read back is.
double move_equality_multipliers_first(const dual_problem& p) {
  double nan_test = 0;
  for (int32_t i = 0; i < p.n; i++) nan_test += p.primal[i];
  if (p.m > 0) {
    const double plus = p.dual[2 * p.n], minus = p.dual[2 * p.n + 1];
    std::memmove(p.dual + 2, p.dual, sizeof(double) * 2 * static_cast<size_t>(p.n));
    p.dual[0] = plus;
    p.dual[1] = minus;
    nan_test += plus + minus;
  }
  return nan_test;
}

int32_t solve_dual_problem(const dual_problem& p, double precision, double kt_epsilon,
                           int32_t iteration_budget, int32_t require_primal) {
  if (p.m != 0 && p.m != 1) {
    host::print_error("SOLVE DUAL: inappropriate number of eq-constrains!\n");
  }
  for (int32_t k = 0; k < p.big_n; k++) p.dual[k] = p.dual_prev[k] = 0;
  build_dual_matrix(p);
  build_dual_linear(p);

  sweep_rounds rounds{precision, iteration_budget / 5};
  // The primal point of all-zero multipliers, for a budget too small for a sweep.
  for (int32_t i = 0; i < p.n; i++) p.temp[i] = p.linear[i];
  while (rounds.retrain && rounds.maxviol > 0 && rounds.budget_left()) {
    run_round(p, rounds, kt_epsilon, require_primal);
  }
  if (!rounds.optimal) primal_from_last_temp(p);

  if (std::isnan(move_equality_multipliers_first(p))) return QP_NOT_A_NUMBER;
  if (rounds.optimal) return QP_SOLVED;
  if (rounds.maxviol == 0) return QP_DUAL_CONVERGED;
  return QP_ITERATIONS_EXHAUSTED;
}

int32_t hildreth_despo(const quadratic_program& qp, const solve_options& options,
                       qp_work_areas& work, double* progress) {
  solve_state s{qp, options, work, carve_buffer(work.buffer, qp.num_vars, qp.num_eq)};
  choose_pair(s);
  correct_pair_start(s);
  choose_stiffening(s);
  if (qp.num_eq == 0) bound_flat_pair_variables(s);
  invert_independent_part(s);
  fold_in_dependent_variables(s);
  compact_independent_variables(s);
  if (verbosity >= 3) host::print("real_qp_size(%d)...", s.k);

  if (s.k <= 1 && qp.num_eq > 0 && !s.changed) {
    for (int32_t i = 0; i < qp.num_vars; i++) work.primal[i] = qp.initial[i];
    return QP_SINGLE_VARIABLE;
  }
  int32_t result = QP_SOLVED;
  if (!s.changed || s.k > 1) {
    result = solve_dual_problem(reduced_dual_problem(s), options.precision, options.kt_epsilon,
                                options.iteration_budget, options.require_primal);
  }
  read_primal_back(s);

  const int32_t n = qp.num_vars;
  const double before = calculate_qp_objective(n, qp.hessian, qp.linear, qp.initial);
  const double after = calculate_qp_objective(n, qp.hessian, qp.linear, work.primal);
  *progress = before - after;
  if (verbosity >= 3) {
    host::print("before(%.30f)...after(%.30f)...result_sd(%d)...", before, after, result);
  }
  return result;
}

// The options of optimize_qp's solves under the current settings.
solve_options policy_options(double kt_epsilon, double bound_epsilon, int32_t two_variable) {
  const qp_solver_settings& settings = qp_settings;
  return solve_options{settings.opt_precision,
                       kt_epsilon,
                       bound_epsilon,
                       settings.maxiter,
                       two_variable,
                       two_variable,
                       settings.lindep_sensitivity,
                       settings.smallroundcount};
}

void count_first_solve(int32_t result, learn_parm* parm) {
  // Larger working sets would be linearly dependent anyway.
  if (parm->feature_count < parm->qp_size_max) parm->qp_size_max = maxl(parm->feature_count, 2);
  if (result == QP_NOT_A_NUMBER) {
    qp_settings.lindep_sensitivity *= 2;
    if (parm->qp_size_max > 2) parm->qp_size_max--;
    qp_settings.precision_violations++;
  }
}

// Solves again from x0 with only the steepest pair free; replaces the first result.
int32_t two_variable_solve(const quadratic_program& qp, double kt_epsilon, double bound_epsilon,
                           double* progress) {
  qp_settings.smallroundcount++;
  const int32_t result =
      hildreth_despo(qp, policy_options(kt_epsilon, bound_epsilon, 1), qp_work, progress);
  if (verbosity >= 3) host::print("return_srd(%d)...", result);
  if (result != QP_SOLVED && result != QP_SINGLE_VARIABLE) {
    qp_settings.precision_violations++;
    if (result == QP_ITERATIONS_EXHAUSTED) qp_settings.maxiter += 100;
    if (result == QP_NOT_A_NUMBER) {
      qp_settings.lindep_sensitivity *= 2;
      for (int32_t i = 0; i < qp.num_vars; i++) qp_work.primal[i] = qp.initial[i];
    }
  }
  return result;
}

void relax_tolerance_after_violations(double* kt_epsilon) {
  if (qp_settings.precision_violations <= 50) return;
  qp_settings.precision_violations = 0;
  *kt_epsilon *= 10;
  if (verbosity >= 1) {
    host::print("\nWARNING: Relaxing epsilon on KT-Conditions (%f).\n", *kt_epsilon);
  }
}

// b from the equality's multipliers; 0 without an equality or after a NaN.
double threshold_of(const quadratic_program& qp, int32_t result) {
  if (qp.num_eq > 0 && result != QP_NOT_A_NUMBER) {
    const double b = qp_work.dual[1] - qp_work.dual[0];
    if (!std::isnan(b)) return b;
  }
  return 0;
}

}  // namespace

double* optimize_qp(quadratic_program* qp, double* kt_epsilon, int32_t nx, double* threshold,
                    learn_parm* parm) {
  qp_settings.roundnumber++;
  if (qp_work.primal == nullptr) {
    ensure_work_areas(qp_work, nx, 1);
    *threshold = 0;
    for (int32_t i = 0; i < qp_work.capacity_vars; i++) qp_work.primal[i] = 0;
  }
  ensure_work_areas(qp_work, nx > qp->num_vars ? nx : qp->num_vars, qp->num_eq);
  if (verbosity >= 4) print_problem(*qp);

  double progress = 0;
  int32_t result =
      hildreth_despo(*qp, policy_options(*kt_epsilon, parm->bound_epsilon, 0), qp_work, &progress);
  if (verbosity >= 3) host::print("return(%d)...", result);
  count_first_solve(result, parm);
  // A NaN progress fails the test and forces the two-variable solve too.
  if (!(result == QP_SOLVED && qp_settings.roundnumber % 31 != 0 && progress > 0)) {
    result = two_variable_solve(*qp, *kt_epsilon, parm->bound_epsilon, &progress);
  }
  relax_tolerance_after_violations(kt_epsilon);

  *threshold = threshold_of(*qp, result);
  if (verbosity >= 4) print_result(*qp, qp_work, *threshold);
  return qp_work.primal;
}

int32_t optimize_hildreth_despo(int32_t n, int32_t m, double precision, double kt_epsilon,
                                double bound_epsilon, int32_t iteration_budget,
                                int32_t require_primal, int32_t two_var_only,
                                double dependence_threshold, double* hessian, double* linear,
                                double* eq_coef, double* eq_const, double* lower, double* upper,
                                double* primal, double* initial, double* dual, int32_t* dependent,
                                double* buffer, double* progress) {
  const quadratic_program qp{n, m, eq_coef, eq_const, hessian, linear, initial, lower, upper};
  const solve_options options{
      precision,      kt_epsilon,   bound_epsilon,        iteration_budget,
      require_primal, two_var_only, dependence_threshold, qp_settings.smallroundcount};
  qp_work_areas work{primal, dual, dependent, buffer, n, m};
  return hildreth_despo(qp, options, work, progress);
}

int32_t solve_dual(int32_t n, int32_t m, double precision, double kt_epsilon,
                   int32_t iteration_budget, double* hessian, double* linear, double* eq_coef,
                   double* eq_const, double* lower, double* upper, double* primal,
                   double* dual_matrix, double* dual_linear, double* inverse, double* dual,
                   double* dual_prev, double* temp, int32_t require_primal) {
  const dual_problem p{n,         m,           2 * (n + m), hessian, linear, eq_coef,
                       eq_const,  lower,       upper,       inverse, primal, dual,
                       dual_prev, dual_matrix, dual_linear, temp};
  return solve_dual_problem(p, precision, kt_epsilon, iteration_budget, require_primal);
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

qp_solver_settings saved_qp_solver_settings() {
  return qp_settings;
}

void restore_qp_solver_settings(const qp_solver_settings& settings) {
  qp_settings = settings;
}

void reset_qp_solver_settings() {
  qp_settings = qp_solver_settings{};
}

void reset_qp_solver_state() {
  release_work_areas(qp_work);
  reset_qp_solver_settings();
}
