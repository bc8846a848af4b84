// The 1-slack learner's working-set dual as one dense problem:
//   max_a  b . a - 1/2 a' G a   s.t.  a >= 0,  sum_j a_j <= C
// over the m constraints of the working set, G their Gram matrix (positive
// semi-definite, possibly singular), b their right-hand sides.
//
// Solved by a primal active-set method on the simplex {a, s >= 0, sum a + s = C}
// (s the share of C that no constraint takes): each step solves the problem on
// the free variables exactly (a pivoted Cholesky factor of the reduced Hessian;
// a singular one gives a descent ray of zero curvature instead) and moves to the
// first bound it meets; a stationary free set is grown by the variable whose
// multiplier is most negative. Finite and exact up to rounding; the gradient is
// recomputed from G at every step, so rounding does not accumulate.
//
// Optimality is measured as the SVM core's shared-slack check measures it, with
// margins G a and slack xi = max(0, max_j b_j - margin_j): a constraint with
// a_j > bound_epsilon must have margin_j + xi = b_j, and xi must be 0 unless
// sum a reaches C - bound_epsilon (less the sum's rounding).
#ifndef CORVANE_SVM_STRUCT_WORKING_SET_QP_H
#define CORVANE_SVM_STRUCT_WORKING_SET_QP_H

#include <cstdint>
#include <vector>

struct WorkingSetDual {
  int32_t m = 0;
  std::vector<double> gram;  // m x m, row-major
  std::vector<double> rhs;   // m
  double C = 0;              // positive
};

struct WorkingSetSolution {
  std::vector<double> alpha;  // m, feasible
  double dual = 0;            // b . alpha - 1/2 alpha' G alpha
  double max_violation = 0;   // as the shared-slack check measures it
  int32_t steps = 0;          // active-set steps taken
  bool converged = false;     // max_violation <= the tolerance asked for
};

// The dual objective and the optimality measure of a feasible alpha.
double working_set_dual_value(const WorkingSetDual& problem, const std::vector<double>& alpha);
double working_set_violation(const WorkingSetDual& problem, const std::vector<double>& alpha,
                             double bound_epsilon);

// The tolerance the learner asks for: far below any epsilon of the cutting
// planes at the scale of the right-hand sides, and no finer than the rounding
// of the margins G a (which grows with m, the largest Gram entry and C).
double working_set_tolerance(const WorkingSetDual& problem);

// Solves from start (m entries, or empty for 0; clipped into the feasible set)
// until the measure is at most tolerance, or a step limit is reached (then
// converged is false and alpha is the best point found, never worse than the
// start).
WorkingSetSolution solve_working_set_dual(const WorkingSetDual& problem,
                                          const std::vector<double>& start, double tolerance,
                                          double bound_epsilon);

#endif
