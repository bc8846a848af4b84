// The QP sub-problem solver of the decomposition optimiser:
//
//   minimise  f(x) = 1/2 x'Hx + c'x
//   s.t.      lo <= x <= hi  and, with one equality constraint, y0 + y'x = 0,
//
// for positive semi-definite H over a few variables. Linearly dependent variables
// are held fixed; the dual of the reduced problem is solved by Hildreth-D'Esopo
// cyclic coordinate descent over non-negative multipliers. optimize_qp wraps the
// solver in a retry policy whose settings and work areas are process-wide. The
// settings adapt over the sub-problems of one call (one training, one learner
// run) and are put back at the start of every native entry point
// (reset_qp_solver_settings), so that a call's result does not depend on what
// earlier calls solved; the work areas live on for the process.
//
// Invariant: the work areas (primal, dual, the dependent flags and the scratch
// buffer, one record in qp_solver.cpp) are allocated once, outside the per-call
// allocation tracking, and grow (keeping every setting and counter) when a
// problem has more variables than they hold.
#ifndef CORVANE_SVM_QP_SOLVER_H
#define CORVANE_SVM_QP_SOLVER_H

#include "svm/svm_common.h"

// Result codes of optimize_hildreth_despo and solve_dual.
constexpr int32_t QP_SOLVED = 1;                // primal KT and equality tests passed
constexpr int32_t QP_DUAL_CONVERGED = 2;        // no dual change, primal test failed
constexpr int32_t QP_ITERATIONS_EXHAUSTED = 3;  // sweep budget used up
constexpr int32_t QP_NOT_A_NUMBER = 4;          // NaN in the solution
constexpr int32_t QP_SINGLE_VARIABLE = 5;       // one free variable, start point kept

// One sub-problem; the arrays belong to the caller and hold capacity for its
// largest working set.
struct quadratic_program {
  int32_t num_vars;  // n
  int32_t num_eq;    // m: 0 or 1
  double* eq_coef;   // y (n)
  double* eq_const;  // y0 (1)
  double* hessian;   // H (n x n, row-major)
  double* linear;    // c (n)
  double* initial;   // x0, the current values (n)
  double* lower;     // lo (n)
  double* upper;     // hi (n)
};

// The retry policy's adaptive settings and counters, process-wide (one record in
// qp_solver.cpp); the values here are the initial ones (see the header comment).
struct qp_solver_settings {
  int32_t maxiter = 200;             // sweep budget; +100 after an exhausted two-variable solve
  double opt_precision = 0.00001;    // target largest dual change per sweep
  double lindep_sensitivity = 1e-8;  // pivot below which a variable counts as dependent
  int32_t roundnumber = 0;           // optimize_qp calls so far
  int32_t smallroundcount = 0;       // two-variable solves so far
  int32_t precision_violations = 0;  // failed solves since the tolerance was last relaxed
};

// The settings as they stand, and back: a training resumed from a checkpoint
// goes on with the settings it had reached.
qp_solver_settings saved_qp_solver_settings();
void restore_qp_solver_settings(const qp_solver_settings& settings);

// Solves *qp with the retry policy. kt_epsilon (in/out) is the caller's KT
// tolerance, multiplied by 10 when precision keeps failing; nx is the capacity
// wanted for the work areas; *threshold receives b. Reads parm->bound_epsilon
// and parm->feature_count, may lower parm->qp_size_max. Returns the primal work
// area (owned here, overwritten by the next call).
double* optimize_qp(quadratic_program* qp, double* kt_epsilon, int32_t nx, double* threshold,
                    learn_parm* parm);

// One solve from `initial`, as optimize_qp runs it but on the caller's work
// areas: out primal, dual, dependent, *progress (objective decrease; not written
// for QP_SINGLE_VARIABLE); buffer is scratch. two_var_only frees just the
// steepest feasible pair (one variable of it, chosen by the parity of
// smallroundcount, when m = 0).
int32_t optimize_hildreth_despo(int32_t n, int32_t m, double precision, double kt_epsilon,
                                double bound_epsilon, int32_t iteration_budget,
                                int32_t require_primal, int32_t two_var_only,
                                double dependence_threshold, double* hessian, double* linear,
                                double* eq_coef, double* eq_const, double* lower, double* upper,
                                double* primal, double* initial, double* dual, int32_t* dependent,
                                double* buffer, double* progress);

// Dual solve of a reduced problem whose H has the inverse `inverse`. primal holds
// the start on entry and the solution on return; dual_matrix, dual_linear,
// dual_prev and temp are work areas.
int32_t solve_dual(int32_t n, int32_t m, double precision, double kt_epsilon,
                   int32_t iteration_budget, double* hessian, double* linear, double* eq_coef,
                   double* eq_const, double* lower, double* upper, double* primal,
                   double* dual_matrix, double* dual_linear, double* inverse, double* dual,
                   double* dual_prev, double* temp, int32_t require_primal);

// Inverts the independent part of the depth x depth row-major `matrix` into
// `inverse`, destroying `matrix`. dependent (in/out): rows already flagged, plus
// those whose pivot is below dependence_threshold.
void linvert_matrix(double* matrix, int32_t depth, double* inverse, double dependence_threshold,
                    int32_t* dependent);
// Swaps rows r1 and r2, then columns r1 and r2.
void lswitchrk_matrix(double* matrix, int32_t depth, int32_t r1, int32_t r2);
// 1/2 x'Hx + c'x for symmetric H, reading H's upper triangle and diagonal.
double calculate_qp_objective(int32_t n, double* hessian, double* linear, double* x);

// Small helpers on depth x depth row-major matrices.
void lcopy_matrix(double* source, int32_t depth, double* destination);
void ladd_matrix(double* matrix, int32_t depth, double value);
void lswitch_rows_matrix(double* matrix, int32_t depth, int32_t r1, int32_t r2);
void lprint_matrix(double* matrix, int32_t depth);

// The retry policy's settings and counters as at load time; the work areas stay.
void reset_qp_solver_settings();
// The settings and the work areas (freed) as at load time; for the C++ tests.
void reset_qp_solver_state();

#endif
