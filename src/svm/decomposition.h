// The decomposition optimiser of the SVM dual
//   min W(a) = 1/2 sum_ij a_i a_j y_i y_j K(i,j) + sum_i a_i (eps - y_i c_i)
//   s.t. 0 <= a_i <= example_cost[i]  (plain), or the alphas of each slack
//        set summing to at most slack_cost (shared slacks),
//        and sum_i y_i a_i = 0 when use_threshold is 1,
// solved by small working-set sub-problems until the KT conditions hold within
// kt_epsilon. The caller owns alphas, kernel_sum (sum_j a_j y_j K(i,j), kept
// current for the active examples), the model, the shrink state and the cache.
#ifndef CORVANE_SVM_DECOMPOSITION_H
#define CORVANE_SVM_DECOMPOSITION_H

#include "svm/shrinking.h"
#include "svm/svm_common.h"

struct kernel_cache;

// Processor time per phase, in hundredths of a second (accumulated only at
// verbosity >= 2).
struct timing_profile {
  double kernel_time;
  double optimizer_time;
  double final_time;
  double update_time;
  double model_time;
  double check_time;
  double select_time;
};

// Held-out mode of optimize_to_convergence: the first iteration removes the
// held-out (and inconsistent) examples from the solution instead of solving a
// sub-problem; later iterations optimise as usual.
constexpr int32_t OPTIMIZE_HELDOUT = 2;

// Every alpha in its own box. heldout (-1 = none) never enters a working set.
// Returns the iteration counter at exit; *max_violation_out gets the largest
// KT violation, also stored in model->max_violation.
int32_t optimize_to_convergence(doc** docs, int32_t* labels, int32_t n, int32_t feature_count,
                                learn_parm* learn_parm, kernel_parm* kernel_parm,
                                kernel_cache* kernel_cache, shrink_state* shrink, model* model,
                                int32_t* inconsistent, int32_t* unlabeled, double* alphas,
                                double* kernel_sum, double* rhs, timing_profile* timing,
                                double* max_violation_out, int32_t heldout, int32_t mode);

// Alphas grouped by slack_index share the bound slack_cost; leaves each
// example_cost at the room left in its set.
int32_t optimize_to_convergence_sharedslack(doc** docs, int32_t* labels, int32_t n,
                                            int32_t feature_count, learn_parm* learn_parm,
                                            kernel_parm* kernel_parm, kernel_cache* kernel_cache,
                                            shrink_state* shrink, model* model, double* alphas,
                                            double* kernel_sum, double* rhs, timing_profile* timing,
                                            double* max_violation_out);

#endif
