// Shrinking of the decomposition optimiser's active set, and the reactivation
// that brings the shrunk examples' kernel sums up to date before the final
// optimality check.
//
// Invariants: an example is active exactly when active[i] = 1; for a
// non-linear kernel, alpha_snapshots[t] (t < shrink_steps, unless freed and
// null) holds all alphas as they were at shrink step t, and every inactive
// example's kernel_sum is current as of the snapshot of its deactivated_at
// step. For the linear kernel shrink_steps stays 0 and last_alphas /
// last_kernel_sum describe the state of the previous reactivation instead.
#ifndef CORVANE_SVM_SHRINKING_H
#define CORVANE_SVM_SHRINKING_H

#include "svm/svm_common.h"

struct kernel_cache;

struct shrink_state {
  int32_t* active;          // n flags, 1 = active
  int32_t* deactivated_at;  // n shrink-step numbers
  int32_t shrink_steps;
  double** alpha_snapshots;  // snapshot_capacity pointers to n doubles, or null
  int32_t snapshot_capacity;
  double* last_alphas;      // n, linear kernel only
  double* last_kernel_sum;  // n, linear kernel only
};

// Every example active, no snapshot held; the arrays come from my_malloc.
void init_shrink_state(shrink_state* shrink, int32_t n, int32_t capacity);
void shrink_state_cleanup(shrink_state* shrink);

// Deactivates the active examples that have been optimal for more than
// shrink_after iterations (or are inconsistent), when there are at least
// `minimum` of them. Rewrites active_list (in/out) and returns its length.
int32_t shrink_problem(doc** docs, learn_parm* learn_parm, shrink_state* shrink,
                       kernel_parm* kernel_parm, int32_t* active_list, int32_t* last_suboptimal,
                       int32_t iteration, int32_t n, int32_t minimum, double* alphas,
                       int32_t* inconsistent);

// Brings kernel_sum (in/out) of the inactive examples up to date, measures the
// largest KT violation over all examples into *max_violation and reactivates
// the violating or doubtful ones; the caller rebuilds its active list from
// shrink->active. kernel_row (n floats) and weight_scratch (feature_count + 1
// zeros, linear kernel, returned zeroed) are the caller's work arrays.
void reactivate_inactive_examples(int32_t* labels, int32_t* unlabeled, double* alphas,
                                  shrink_state* shrink, double* kernel_sum, double* rhs, int32_t n,
                                  int32_t feature_count, int32_t iteration, learn_parm* learn_parm,
                                  int32_t* inconsistent, doc** docs, kernel_parm* kernel_parm,
                                  kernel_cache* kernel_cache, model* model, float* kernel_row,
                                  double* weight_scratch, double* max_violation);

#endif
