// CMcsrch: the More-Thuente line search, by reverse communication.
//
// Along a descent direction s from x it looks for a step a with
//   f(x + a s) <= f(x) + ftol * a * g(x).s          (sufficient decrease)
//   |g(x + a s).s| <= gtol * |g(x).s|               (curvature)
// by safeguarded cubic and quadratic interpolation inside an interval of
// uncertainty. Each call of mcsrch either writes a trial point into x and
// returns info = -1 (evaluate f and g there and call again with info unchanged)
// or ends the search with a result code:
//   0 improper input, or s does not descend (x, wa and info left untouched)
//   1 both conditions hold              2 interval narrower than xtol
//   3 maxfev evaluations used           4 step at stpmin, conditions unmet
//   5 step at stpmax, still decreasing  6 rounding errors prevent progress
// The search state persists in the object between calls; the tolerances are the
// caller's (the L-BFGS minimiser that derives from this class keeps its own).
#ifndef CORVANE_NUMERIC_MCSRCH_H
#define CORVANE_NUMERIC_MCSRCH_H

// The curvature tolerance and the admissible steps of a search.
struct LineSearchLimits {
  double gtol = 0.9;
  double stpmin = 1e-20;
  double stpmax = 1e20;
};

class CMcsrch {
 public:
  // x (in/out, n): the point, overwritten with each trial point. g (in, n): the
  // gradient at x. The direction is s[offset .. offset+n-1]. stp (in/out): the
  // first trial step, then the current one. info (in/out): -1 when returning
  // with an evaluation, anything else starts a new search. nfev (out):
  // evaluations used by this search. wa (work, n): holds the starting point.
  // limits must stay the same through one search.
  void mcsrch(int n, double* x, double f, double* g, double* s, int offset, double* stp,
              double ftol, double xtol, const LineSearchLimits& limits, int maxfev, int* info,
              int* nfev, double* wa);

  // One safeguarded step. (stx, fx, dx): the best step so far with its value
  // and derivative; (sty, fy, dy): the other end of the interval; stp, fp, dp:
  // the trial step and its value and derivative; brackt: a minimiser lies
  // between stx and sty; [lo, hi]: the admissible range of the new step. All
  // pointers are in/out. info (out): 1-4, the case taken; 0 rejects the input
  // and changes nothing else.
  void mcstep(double* stx, double* fx, double* dx, double* sty, double* fy, double* dy, double* stp,
              double fp, double dp, bool* brackt, double lo, double hi, int* info);

  static double sqr(double x) { return x * x; }
  static double max3(double a, double b, double c) {
    double m = a;
    if (b > m) m = b;
    if (c > m) m = c;
    return m;
  }

 protected:
  int step_info = 0;  // result of the last mcstep; 0: it rejected its input
  double slope = 0;   // g.s at the current trial step
  double initial_value = 0;
  double initial_slope = 0;
  double slope_test = 0;  // ftol * initial_slope
  double value_test = 0;  // initial_value + stp * slope_test
  double best_step = 0;
  double best_value = 0;
  double best_slope = 0;
  double other_step = 0;
  double other_value = 0;
  double other_slope = 0;
  double half = 0;                  // 0.5: bisection
  double required_shrink = 0;       // 0.66: least shrink of the interval per two steps
  double extrapolation_factor = 0;  // 4.0: growth bound before bracketing
  double interval_min = 0;
  double interval_max = 0;
  double width = 0;
  double prev_width = 0;
  bool bracketed = false;
  bool first_stage = false;  // still working on psi(a) = f(a) - a * slope_test
  // First-stage temporaries: values and slopes of psi handed to mcstep.
  double modified_value = 0;
  double modified_slope = 0;
  double modified_best_value = 0;
  double modified_best_slope = 0;
  double modified_other_value = 0;
  double modified_other_slope = 0;

 private:
  // A new search's state; false (nothing changed but step_info) for improper
  // input or a direction that does not descend.
  bool start_search(int n, const double* x, double f, const double* g, const double* direction,
                    double stp, double ftol, double xtol, const LineSearchLimits& limits,
                    int maxfev, double* wa);
  // The result code of the trial just evaluated; 0 while the search goes on.
  int search_result(double f, double stp, double xtol, const LineSearchLimits& limits, int maxfev,
                    int nfev) const;
  // The next step from the trial just evaluated: mcstep on f or, in the first
  // stage, on psi, then bisection when the interval shrinks too slowly.
  void next_step(double f, double* stp, double ftol, double gtol);
  // The interval of uncertainty, the step clamped into it and x = wa + stp s.
  void set_next_trial(int n, double* x, const double* direction, double* stp, double xtol,
                      const LineSearchLimits& limits, int maxfev, int nfev, const double* wa);
};

#endif
