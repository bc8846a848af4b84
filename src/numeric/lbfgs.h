// CLBFGSCPP: limited-memory BFGS minimisation of a smooth f: R^n -> R, by
// reverse communication.
//
// Each iteration builds d = -H g with the two-loop recursion over the newest
// m pairs (s_j = x_{j+1} - x_j, y_j = g_{j+1} - g_j), H0 = diag, and runs the
// More-Thuente line search (CMcsrch, the base class) along d. The caller owns
// x, f and g and calls lbfgs() until the status word *iflag says:
//    0 converged, |g| / max(1, |x|) <= eps (a further call with 0 starts afresh)
//    1 evaluate f and g at the x just written and call again with 1
//    2 (diagco only) store the initial inverse-Hessian diagonal in diag, call with 2
//      and the same f and g
//   -1, -2, -3 accompany a thrown ExceptionWithIflag* (see exception_with_iflag.h;
//     the catcher owns and deletes it): line search failed / diag not positive /
//     improper n or m.
// The work array of n(2m+1) + 2m doubles is allocated at the first call (and
// again only at a start with another n or m; failure is host::fatal "Out of
// memory!\n"): nothing is allocated while iterating, and an iteration costs O(n m).
// Each object keeps its own line-search limits (line_search). Not re-entrant: one
// object serves one minimisation at a time.
#ifndef CORVANE_NUMERIC_LBFGS_H
#define CORVANE_NUMERIC_LBFGS_H

#include <vector>

#include "numeric/exception_with_iflag.h"
#include "numeric/mcsrch.h"
#include "numeric/uninitialized.h"

class CLBFGSCPP : public CMcsrch {
 public:
  CLBFGSCPP() = default;
  ~CLBFGSCPP() = default;
  CLBFGSCPP(const CLBFGSCPP&) = delete;
  CLBFGSCPP& operator=(const CLBFGSCPP&) = delete;

  // x (in/out, n): the point; written when the call asks for an evaluation.
  // f, g (in): value and gradient at x. diag (in/out, n): the caller's diagonal
  // with diagco, else set here; it is also the line search's work array and is
  // overwritten while a search runs. iprint: accepted, not read. eps: the
  // convergence tolerance; xtol: the line search's interval tolerance.
  // iflag (in/out): 0 to start, then the value the previous call returned.
  void lbfgs(int n, int m, double* x, double f, double* g, bool diagco, double* diag, int* iprint,
             double eps, double xtol, int* iflag);

  // Sum over k of dx[ix + a_k] * dy[iy + b_k], k = 0..n-1 in order, where
  // a_k = k * incx for incx >= 0 and (n-1-k) * |incx| for incx < 0 (b_k likewise).
  static double ddot(int n, double* dx, int ix, int incx, double* dy, int iy, int incy);
  // dy[iy + b_k] += da * dx[ix + a_k]; nothing when n <= 0 or da == 0.
  static void daxpy(int n, double da, double* dx, int ix, int incx, double* dy, int iy, int incy);

  // Progress report: reports nothing (iprint is accepted and not read).
  void lb1() const {}

  // The line search's tolerances; a gtol at or below 0.0001 is reset to 0.9 at
  // a start.
  LineSearchLimits line_search;

 protected:
  double grad_norm = 0;   // |g| of the latest gradient
  double first_step = 0;  // 1 / |g| at the start: the first trial step
  double ftol = 0;        // sufficient-decrease tolerance, 1e-6 from every start
  double stp = 0;         // current step, shared with the line search
  double y_dot_s = 0;     // of the newest pair
  double y_dot_y = 0;
  double x_norm = 0;      // max(1, |x|) of the latest accepted point
  int iteration = 0;      // iterations begun since the start
  int next_slot = 0;      // slot 0..m-1 the next pair goes to
  int s_offset = 0;       // s_j at work[s_offset + j n], s_offset = n + 2m
  int y_offset = 0;       // y_j at work[y_offset + j n], y_offset = s_offset + n m
  int max_evals = 0;      // evaluations per line search, 20 from every start
  int search_info = 0;    // result code of the running line search
  int search_evals = 0;   // its evaluations so far
  int pairs_used = 0;     // min(iteration - 1, m)
  int newest_offset = 0;  // next_slot * n of the newest pair
  bool finished = false;
  // [0, n): the direction under construction, then the gradient at the start of
  // the line search; [n, n+m): rho_j = 1 / y_j.s_j; [n+m, n+2m): alpha_j;
  // then the m steps s_j and the m gradient differences y_j. Empty until the
  // first call.
  numeric::UninitializedDoubles work;
  int work_n = 0;  // the n and m work was sized for
  int work_m = 0;
  // Two-loop recursion temporaries; nothing carries over between calls.
  int slot = 0;
  double sq = 0;
  double yr = 0;
  double correction = 0;

 private:
  void start(int n, int m, double* g, bool diagco, double* diag, int* iflag);
  void check_resume(int n, int m, int* iflag);
  void allocate_work(int n, int m);
  void check_diagonal(int n, const double* diag, int* iflag) const;
  void build_direction(int n, int m, double* g, double* diag);
  // The next iteration's pair count and, without diagco, its diagonal; true
  // when the caller must supply the diagonal first (status 2).
  bool begin_iteration(int n, int m, bool diagco, double* diag);
  // The search direction (after the first iteration) and the first trial step.
  void start_line_search(int n, int m, double* g, bool diagco, double* diag, int* iflag);
  // Stores the step and gradient change of the search just ended; true when
  // the gradient test says the minimisation has converged.
  bool accept_step(int n, int m, double* x, double* g, double eps);
};

#endif
