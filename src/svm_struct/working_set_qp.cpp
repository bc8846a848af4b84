// The dense working-set dual (see working_set_qp.h).
//
// Internally the problem is a minimisation, f(a) = 1/2 a'Ga - b.a, over the
// simplex of the m constraint variables and the unused share s (index m, zero
// gradient and curvature). The free set F holds the variables that may move;
// every other variable is exactly 0.
#include "svm_struct/working_set_qp.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

struct ActiveSetState {
  const WorkingSetDual& problem;
  int32_t m;
  std::vector<double> x;         // m + 1: the alphas, then s
  std::vector<double> gradient;  // m + 1: G a - b, then 0
  std::vector<char> free;        // m + 1
};

double gram(const WorkingSetDual& p, int32_t i, int32_t j) {
  return p.gram[static_cast<size_t>(i) * p.m + j];
}

void compute_gradient(ActiveSetState& st) {
  const WorkingSetDual& p = st.problem;
  std::vector<int32_t> nonzero;
  for (int32_t j = 0; j < st.m; j++) {
    if (st.x[j] != 0) nonzero.push_back(j);
  }
  for (int32_t i = 0; i < st.m; i++) {
    double sum = 0;
    const double* row = &p.gram[static_cast<size_t>(i) * p.m];
    for (int32_t j : nonzero) sum += row[j] * st.x[j];
    st.gradient[i] = sum - p.rhs[i];
  }
  st.gradient[st.m] = 0;
}

// Curvature entry of the extended problem: the share s has none.
double curvature(const ActiveSetState& st, int32_t i, int32_t j) {
  return i == st.m || j == st.m ? 0.0 : gram(st.problem, i, j);
}

// Pivoted Cholesky of the n x n positive semi-definite matrix h (row-major,
// lower triangle read and overwritten: the factor in the leading rank x rank
// block, L21 below it, the Schur complement after it), pivots in order. Stops
// where no remaining diagonal exceeds tolerance.
int32_t pivoted_cholesky(std::vector<double>& h, int32_t n, std::vector<int32_t>& order,
                         double tolerance) {
  order.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) order[i] = i;
  auto at = [&](int32_t i, int32_t j) -> double& { return h[static_cast<size_t>(i) * n + j]; };
  std::vector<double> column(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; k++) {
    int32_t pivot = k;
    for (int32_t j = k + 1; j < n; j++) {
      if (at(j, j) > at(pivot, pivot)) pivot = j;
    }
    if (!(at(pivot, pivot) > tolerance)) return k;
    if (pivot != k) {
      // Swap rows and columns k and pivot of the symmetric matrix, lower triangle only.
      std::swap(order[k], order[pivot]);
      std::swap(at(k, k), at(pivot, pivot));
      for (int32_t j = 0; j < k; j++) std::swap(at(k, j), at(pivot, j));
      for (int32_t i = k + 1; i < pivot; i++) std::swap(at(i, k), at(pivot, i));
      for (int32_t i = pivot + 1; i < n; i++) std::swap(at(i, k), at(i, pivot));
    }
    const double root = std::sqrt(at(k, k));
    at(k, k) = root;
    for (int32_t i = k + 1; i < n; i++) {
      at(i, k) /= root;
      column[i] = at(i, k);
    }
    for (int32_t i = k + 1; i < n; i++) {
      const double lik = column[i];
      double* row = &at(i, 0);
      for (int32_t j = k + 1; j <= i; j++) row[j] -= lik * column[j];
    }
  }
  return n;
}

// The free variables' problem with the sum constraint eliminated: the
// reference variable absorbs it, s when free (its row and column vanish), else
// the largest free alpha; h (lower triangle) and g over the others, u.
struct ReducedSystem {
  int32_t reference = 0;
  std::vector<int32_t> u;
  std::vector<double> h, g;
  double largest = 0;  // the largest diagonal entry of h
};

ReducedSystem reduce_to_free_set(const ActiveSetState& st, const std::vector<int32_t>& members) {
  ReducedSystem r;
  r.reference = members.back();
  if (r.reference != st.m) {
    for (int32_t i : members) {
      if (st.x[i] > st.x[r.reference]) r.reference = i;
    }
  }
  for (int32_t i : members) {
    if (i != r.reference) r.u.push_back(i);
  }
  const auto n = static_cast<int32_t>(r.u.size());
  r.h.resize(static_cast<size_t>(n) * n);
  r.g.resize(static_cast<size_t>(n));
  const double crr = curvature(st, r.reference, r.reference);
  for (int32_t a = 0; a < n; a++) {
    const double car = curvature(st, r.u[a], r.reference);
    for (int32_t b = 0; b <= a; b++) {
      r.h[static_cast<size_t>(a) * n + b] =
          curvature(st, r.u[a], r.u[b]) - car - curvature(st, r.reference, r.u[b]) + crr;
    }
    r.largest = std::max(r.largest, r.h[static_cast<size_t>(a) * n + a]);
    r.g[a] = st.gradient[r.u[a]] - st.gradient[r.reference];
  }
  return r;
}

// The direction in pivot order from the pivoted factor L of h (rank `rank`):
// the Newton step, or the ray of zero curvature when g has a part outside the
// factor's range.
std::vector<double> reduced_direction(const std::vector<double>& h, const std::vector<double>& g,
                                      int32_t n, const std::vector<int32_t>& order, int32_t rank) {
  auto L = [&](int32_t i, int32_t j) { return h[static_cast<size_t>(i) * n + j]; };
  // z = L11^-1 g1 (forward), then u1 = -L11^-T z; r2 = -(g2 - L21 z).
  std::vector<double> z(static_cast<size_t>(rank));
  for (int32_t i = 0; i < rank; i++) {
    double v = g[order[i]];
    for (int32_t j = 0; j < i; j++) v -= L(i, j) * z[j];
    z[i] = v / L(i, i);
  }
  std::vector<double> residual(static_cast<size_t>(n - rank));
  double residual_norm = 0, gradient_norm = 0;
  for (int32_t i = rank; i < n; i++) {
    double v = g[order[i]];
    for (int32_t j = 0; j < rank; j++) v -= L(i, j) * z[j];
    residual[i - rank] = -v;
    residual_norm = std::max(residual_norm, std::fabs(v));
  }
  for (int32_t i = 0; i < n; i++) gradient_norm = std::max(gradient_norm, std::fabs(g[i]));

  std::vector<double> d(static_cast<size_t>(n), 0.0);
  std::vector<double> right(static_cast<size_t>(rank));
  if (residual_norm > 1e-10 * gradient_norm) {
    // Ray: d2 = r2, d1 = -L11^-T L21^T r2; then g.d = -|r2|^2 and H d = S22 r2.
    for (int32_t i = rank; i < n; i++) d[i] = residual[i - rank];
    for (int32_t j = 0; j < rank; j++) {
      double v = 0;
      for (int32_t i = rank; i < n; i++) v += L(i, j) * d[i];
      right[j] = -v;
    }
  } else {
    for (int32_t j = 0; j < rank; j++) right[j] = -z[j];
  }
  for (int32_t i = rank - 1; i >= 0; i--) {
    double v = right[i];
    for (int32_t j = i + 1; j < rank; j++) v -= L(j, i) * d[j];
    d[i] = v / L(i, i);
  }
  return d;
}

// A descent direction p over the m + 1 variables (zero outside F, sum zero):
// the Newton step of f on F, or a ray of zero curvature when the reduced
// Hessian is singular and the gradient has a part in its null space.
std::vector<double> free_set_direction(const ActiveSetState& st) {
  const int32_t m = st.m;
  std::vector<int32_t> members;
  for (int32_t i = 0; i <= m; i++) {
    if (st.free[i]) members.push_back(i);
  }
  std::vector<double> p(static_cast<size_t>(m) + 1, 0.0);
  if (members.size() < 2) return p;
  ReducedSystem r = reduce_to_free_set(st, members);
  const auto n = static_cast<int32_t>(r.u.size());
  std::vector<int32_t> order;
  const int32_t rank = pivoted_cholesky(r.h, n, order, 1e-13 * r.largest * n);
  const std::vector<double> d = reduced_direction(r.h, r.g, n, order, rank);
  double sum = 0;
  for (int32_t i = 0; i < n; i++) {
    p[r.u[order[i]]] = d[i];
    sum += d[i];
  }
  p[r.reference] = -sum;
  return p;
}

// From the free variable with the largest gradient (and some mass) to the
// variable with the smallest: e_to - e_from.
std::vector<double> pair_direction(const ActiveSetState& st) {
  int32_t from = -1, to = -1;
  for (int32_t i = 0; i <= st.m; i++) {
    if (st.free[i] && st.x[i] > 0 && (from < 0 || st.gradient[i] > st.gradient[from])) from = i;
    if (to < 0 || st.gradient[i] < st.gradient[to]) to = i;
  }
  std::vector<double> p(static_cast<size_t>(st.m) + 1, 0.0);
  if (from >= 0 && to >= 0 && from != to) {
    p[from] = -1;
    p[to] = 1;
  }
  return p;
}

// The multiplier of the sum constraint on a stationary F: s's gradient (0) when
// s is free, else the middle of the free alphas' gradients.
double sum_multiplier(const ActiveSetState& st) {
  if (st.free[st.m]) return 0;
  double low = kInfinity, high = -kInfinity;
  for (int32_t i = 0; i < st.m; i++) {
    if (!st.free[i]) continue;
    low = std::min(low, st.gradient[i]);
    high = std::max(high, st.gradient[i]);
  }
  return low <= high ? (low + high) / 2 : 0;
}

double free_spread(const ActiveSetState& st, double multiplier) {
  double spread = 0;
  for (int32_t i = 0; i <= st.m; i++) {
    if (st.free[i]) spread = std::max(spread, std::fabs(st.gradient[i] - multiplier));
  }
  return spread;
}

// Exact line minimisation of f along p within the feasible set; returns the
// step, *blocking (out) the variable that reaches 0, or -1, and gp (out, m
// entries) G p, with which the gradient moves.
double step_along(const ActiveSetState& st, const std::vector<double>& p, int32_t* blocking,
                  std::vector<double>& gp) {
  const int32_t m = st.m;
  std::vector<int32_t> moving;
  for (int32_t j = 0; j < m; j++) {
    if (p[j] != 0) moving.push_back(j);
  }
  double slope = 0, bend = 0;
  gp.assign(static_cast<size_t>(m), 0.0);
  for (int32_t i = 0; i < m; i++) {
    const double* row = &st.problem.gram[static_cast<size_t>(i) * m];
    double sum = 0;
    for (int32_t j : moving) sum += row[j] * p[j];
    gp[i] = sum;
  }
  for (int32_t j : moving) {
    slope += st.gradient[j] * p[j];
    bend += p[j] * gp[j];
  }
  *blocking = -1;
  if (!(slope < 0)) return 0;
  double step = bend > 0 ? -slope / bend : kInfinity;
  for (int32_t i = 0; i <= m; i++) {
    if (p[i] < 0 && -st.x[i] / p[i] < step) {
      step = -st.x[i] / p[i];
      *blocking = i;
    }
  }
  return std::isfinite(step) ? step : 0;
}

// The Cholesky factor of G over the free alphas, kept from step to step: a
// row added when an alpha is released and a row taken out (with Givens
// rotations) when one reaches its bound, O(n^2) a step instead of a new O(n^3)
// factor. Its Newton steps serve s free and s at its bound alike. A pivot that
// rounding cannot tell from zero makes it invalid; the pivoted factor of
// free_set_direction then takes over.
class FreeSetFactor {
 public:
  explicit FreeSetFactor(const WorkingSetDual& p) : problem_(p) {
    for (int32_t i = 0; i < p.m; i++) largest_ = std::max(largest_, gram(p, i, i));
    factor_.resize(static_cast<size_t>(p.m) * p.m);
  }
  bool valid() const { return valid_; }

  // Factors the free alphas from scratch; false (and invalid) when singular.
  bool rebuild(const std::vector<char>& free) {
    order_.clear();
    valid_ = true;
    for (int32_t i = 0; i < problem_.m && valid_; i++) {
      if (free[i]) valid_ = add(i);
    }
    return valid_;
  }

  bool add(int32_t j) {
    if (!valid_) return false;
    const auto n = static_cast<int32_t>(order_.size());
    double* row = &at(n, 0);
    double rest = gram(problem_, j, j);
    for (int32_t i = 0; i < n; i++) {
      double v = gram(problem_, order_[i], j);
      const double* li = &at(i, 0);
      for (int32_t t = 0; t < i; t++) v -= li[t] * row[t];
      row[i] = v / li[i];
      rest -= row[i] * row[i];
    }
    // Stricter than the pivoted factor: a nearly dependent row would make the
    // Newton steps inaccurate, and the pivoted path handles it.
    if (!(rest > 1e-10 * largest_ * (n + 1))) {
      valid_ = false;
      return false;
    }
    row[n] = std::sqrt(rest);
    order_.push_back(j);
    return true;
  }

  void remove(int32_t j) {
    if (!valid_) return;
    const auto found = std::find(order_.begin(), order_.end(), j);
    if (found == order_.end()) {
      valid_ = false;
      return;
    }
    const auto q = static_cast<int32_t>(found - order_.begin());
    const auto n = static_cast<int32_t>(order_.size());
    for (int32_t i = q; i + 1 < n; i++) std::copy_n(&at(i + 1, 0), i + 2, &at(i, 0));
    for (int32_t k = q; k + 1 < n; k++) {
      const double a = at(k, k), b = at(k, k + 1);
      const double r = std::hypot(a, b);
      const double c = a / r, s = b / r;
      for (int32_t i = k; i + 1 < n; i++) {
        const double x = at(i, k), y = at(i, k + 1);
        at(i, k) = c * x + s * y;
        at(i, k + 1) = c * y - s * x;
      }
    }
    order_.erase(found);
  }

  // The Newton step over the free alphas into p: with s free -(G_FF)^-1 g (s
  // takes minus its sum); else -(G_FF)^-1 (g + nu 1), nu keeping the sum.
  void newton_step(const std::vector<double>& gradient, bool share_free,
                   std::vector<double>& p) const {
    const auto n = static_cast<int32_t>(order_.size());
    std::vector<double> step(static_cast<size_t>(n)), ones(static_cast<size_t>(n), 1.0);
    for (int32_t i = 0; i < n; i++) step[i] = -gradient[order_[i]];
    solve(step);
    if (!share_free) {
      solve(ones);
      double along = 0, curvature = 0;
      for (int32_t i = 0; i < n; i++) {
        along += step[i];
        curvature += ones[i];
      }
      for (int32_t i = 0; i < n; i++) step[i] -= along / curvature * ones[i];
      // What rounding leaves of the sum would walk the alphas off the bound.
      double rest = 0;
      for (int32_t i = 0; i < n; i++) rest += step[i];
      for (int32_t i = 0; i < n; i++) step[i] -= rest / n;
    }
    double sum = 0;
    for (int32_t i = 0; i < n; i++) {
      p[order_[i]] = step[i];
      sum += step[i];
    }
    p[problem_.m] = share_free ? -sum : 0.0;
  }

 private:
  // v = (L L')^-1 v.
  void solve(std::vector<double>& v) const {
    const auto n = static_cast<int32_t>(order_.size());
    for (int32_t i = 0; i < n; i++) {
      double x = v[i];
      const double* li = &at(i, 0);
      for (int32_t t = 0; t < i; t++) x -= li[t] * v[t];
      v[i] = x / li[i];
    }
    for (int32_t i = n - 1; i >= 0; i--) {
      double x = v[i];
      for (int32_t t = i + 1; t < n; t++) x -= at(t, i) * v[t];
      v[i] = x / at(i, i);
    }
  }

  double& at(int32_t i, int32_t j) { return factor_[static_cast<size_t>(i) * problem_.m + j]; }
  const double& at(int32_t i, int32_t j) const {
    return factor_[static_cast<size_t>(i) * problem_.m + j];
  }

  const WorkingSetDual& problem_;
  double largest_ = 0;
  std::vector<double> factor_;  // row i: the factor's row of order_[i]
  std::vector<int32_t> order_;
  bool valid_ = false;
};

std::vector<double> feasible_start(const std::vector<double>& start, int32_t m, double C) {
  std::vector<double> x(static_cast<size_t>(m) + 1, 0.0);
  double sum = 0;
  for (int32_t i = 0; i < m && static_cast<size_t>(i) < start.size(); i++) {
    x[i] = std::isfinite(start[i]) ? std::max(start[i], 0.0) : 0.0;
    sum += x[i];
  }
  if (sum > C) {
    for (int32_t i = 0; i < m; i++) x[i] *= C / sum;
    sum = C;
  }
  x[m] = std::max(C - sum, 0.0);
  return x;
}

}  // namespace

double working_set_dual_value(const WorkingSetDual& problem, const std::vector<double>& alpha) {
  double linear = 0, quadratic = 0;
  for (int32_t i = 0; i < problem.m; i++) {
    if (alpha[i] == 0) continue;
    linear += problem.rhs[i] * alpha[i];
    double row = 0;
    for (int32_t j = 0; j < problem.m; j++) row += gram(problem, i, j) * alpha[j];
    quadratic += alpha[i] * row;
  }
  return linear - 0.5 * quadratic;
}

double working_set_violation(const WorkingSetDual& problem, const std::vector<double>& alpha,
                             double bound_epsilon) {
  const int32_t m = problem.m;
  std::vector<double> dist(static_cast<size_t>(m));
  double slack = 0, sum = 0;
  for (int32_t i = 0; i < m; i++) {
    double margin = 0;
    for (int32_t j = 0; j < m; j++) margin += gram(problem, i, j) * alpha[j];
    dist[i] = margin;
    slack = std::max(slack, problem.rhs[i] - margin);
    sum += alpha[i];
  }
  double violation = 0;
  for (int32_t i = 0; i < m; i++) {
    if (alpha[i] > bound_epsilon) violation = std::max(violation, dist[i] + slack - problem.rhs[i]);
  }
  // Alphas that sum to C exactly in exact arithmetic may sum short by their
  // rounding, which warm starts from earlier solves carry along.
  const double bound = problem.C * (1 - 1e-12) - bound_epsilon;
  if (sum < bound) violation = std::max(violation, slack);
  return violation;
}

double working_set_tolerance(const WorkingSetDual& problem) {
  double rhs = 1, gram_entry = 0;
  for (double b : problem.rhs) rhs = std::max(rhs, std::fabs(b));
  for (double g : problem.gram) gram_entry = std::max(gram_entry, std::fabs(g));
  const double rounding = 64 * kEpsilon * (problem.m + 1) * gram_entry * problem.C;
  return std::max(1e-10 * rhs, rounding);
}

namespace {

// The bound variable whose multiplier is most negative, below -stationary; -1
// when there is none (the point is optimal).
int32_t most_negative_multiplier(const ActiveSetState& st, double multiplier, double stationary) {
  int32_t best = -1;
  double most = -stationary;
  for (int32_t i = 0; i <= st.m; i++) {
    if (!st.free[i] && st.gradient[i] - multiplier < most) {
      most = st.gradient[i] - multiplier;
      best = i;
    }
  }
  return best;
}

// x += step p (clamped at 0) with the gradient along; the blocking variable
// and every free one the step took to 0 leave the free set.
void take_step(ActiveSetState& st, FreeSetFactor& factor, const std::vector<double>& p, double step,
               const std::vector<double>& gp, int32_t blocking) {
  const int32_t m = st.m;
  for (int32_t i = 0; i <= m; i++) {
    if (p[i] != 0) st.x[i] = std::max(st.x[i] + step * p[i], 0.0);
  }
  for (int32_t i = 0; i < m; i++) st.gradient[i] += step * gp[i];
  if (blocking >= 0) {
    st.x[blocking] = 0;
    st.free[blocking] = 0;
    if (blocking != m) factor.remove(blocking);
  }
  for (int32_t i = 0; i <= m; i++) {
    if (st.x[i] <= 0 && st.free[i] && i != blocking) {
      st.x[i] = 0;
      st.free[i] = 0;
      if (i != m) factor.remove(i);
    }
  }
}

}  // namespace

WorkingSetSolution solve_working_set_dual(const WorkingSetDual& problem,
                                          const std::vector<double>& start, double tolerance,
                                          double bound_epsilon) {
  const int32_t m = problem.m;
  ActiveSetState st{problem, m, feasible_start(start, m, problem.C),
                    std::vector<double>(static_cast<size_t>(m) + 1, 0.0),
                    std::vector<char>(static_cast<size_t>(m) + 1, 0)};
  for (int32_t i = 0; i <= m; i++) st.free[i] = st.x[i] > 0;
  // The stationarity tests work on gradients; the measure adds the slack, so a
  // quarter of the tolerance keeps the sum below it. Below the margins'
  // rounding the gradients are noise: never chase that.
  const double stationary = std::max(tolerance, working_set_tolerance(problem)) / 4;
  const int32_t step_limit = 10 * (m + 1) + 100;
  WorkingSetSolution out;
  int32_t steps = 0;
  // The gradient moves with every step and is recomputed from G before any
  // decision that rests on its small values, so that rounding never adds up.
  compute_gradient(st);
  bool fresh = true;
  FreeSetFactor factor(problem);

  std::vector<double> gp;
  for (; steps < step_limit; steps++) {
    const double multiplier = sum_multiplier(st);
    if (free_spread(st, multiplier) <= stationary) {
      if (!fresh) {
        compute_gradient(st);
        fresh = true;
        continue;
      }
      // Stationary on F: release the variable whose multiplier is most negative.
      const int32_t best = most_negative_multiplier(st, multiplier, stationary);
      if (best < 0) break;
      st.free[best] = 1;
      if (best != m) factor.add(best);
      continue;
    }
    std::vector<double> p;
    if (factor.valid() || factor.rebuild(st.free)) {
      p.assign(static_cast<size_t>(m) + 1, 0.0);
      factor.newton_step(st.gradient, st.free[m] != 0, p);
    } else {
      p = free_set_direction(st);
    }
    int32_t blocking;
    double step = step_along(st, p, &blocking, gp);
    if (step <= 0 && blocking < 0 && fresh) {
      // A factor that rounding has spoilt gives no descent although F is not
      // stationary: move mass between the two variables whose gradients differ
      // most, which always descends while they differ.
      p = pair_direction(st);
      step = step_along(st, p, &blocking, gp);
      if (step <= 0 && blocking < 0) break;  // no descent left in what rounding resolves
      for (int32_t i = 0; i <= m; i++) {
        if (p[i] > 0) st.free[i] = 1;
      }
      factor.rebuild(st.free);
    } else if (step <= 0 && blocking < 0) {
      compute_gradient(st);
      fresh = true;
      continue;
    }
    take_step(st, factor, p, step, gp, blocking);
    fresh = false;
  }
  out.alpha.assign(st.x.begin(), st.x.begin() + m);
  out.dual = working_set_dual_value(problem, out.alpha);
  out.max_violation = working_set_violation(problem, out.alpha, bound_epsilon);
  out.steps = steps;
  out.converged = out.max_violation <= tolerance;
  return out;
}
