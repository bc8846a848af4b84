// The optimisation learner: the dual of a set of constraints
//   min 1/2 |sum_i a_i x_i|^2 - sum_i a_i rhs_i,  0 <= a_i <= C cost_ratio cost_factor_i,
// with the alphas of equal slack_index summing to at most C when shared_slack
// is 1, solved into an SVM model (all signs +1, no threshold).
#ifndef CORVANE_SVM_LEARN_OPTIMIZATION_H
#define CORVANE_SVM_LEARN_OPTIMIZATION_H

#include "svm/svm_common.h"

struct kernel_cache;

// docs (in; doc_index set to the position), rhs (in), m (out: a record of the
// caller whose arrays are allocated here; support vectors point to docs),
// alphas_io (in/out, may be null: the starting alphas, then the final ones).
// kernel_cache may be null. learn_parm->example_cost is not valid afterwards.
void svm_learn_optimization(doc** docs, double* rhs, int32_t n, int32_t feature_count,
                            learn_parm* learn_parm, kernel_parm* kernel_parm,
                            kernel_cache* kernel_cache, model* m, double* alphas_io);

// Mean over the examples of their distance from the origin in feature space
// (0 without examples).
double estimate_r_delta_average(doc** docs, int32_t n, kernel_parm* kernel_parm);
// Largest sqrt(K(x, x)) over the examples (0 without examples).
double length_of_longest_document_vector(doc** docs, int32_t n, kernel_parm* kernel_parm);

#endif
