// What the learners of the SVM core share: the per-example arrays of the
// decomposition optimiser, the set-up of the model they train, the warm start
// and the pieces of their report.
#ifndef CORVANE_SVM_LEARNER_COMMON_H
#define CORVANE_SVM_LEARNER_COMMON_H

#include "svm/decomposition.h"
#include "svm/svm_common.h"

struct kernel_cache;

// The per-example arrays (n entries each, my_malloc'd) and example_cost, which
// lives in learn_parm for the length of one training.
struct learner_arrays {
  int32_t* labels;
  int32_t* inconsistent;
  int32_t* unlabeled;
  double* rhs;
  double* alphas;
  double* kernel_sum;
};

// Zeroes alphas, kernel_sum, inconsistent and unlabeled; labels and rhs are
// left to the learner. Also allocates learn_parm->example_cost.
void allocate_learner_arrays(learner_arrays* arrays, int32_t n, learn_parm* learn_parm);
// Frees the arrays and example_cost (nulled).
void free_learner_arrays(learner_arrays* arrays, learn_parm* learn_parm);

// Allocates the model's arrays for n examples (support_vectors and alpha
// n + 2, sv_position n + 2 set to -1) and sets its fields for an empty
// solution: no support vector, b = 0, every estimate -1.
void init_learner_model(model* m, int32_t n, int32_t feature_count, kernel_parm* kernel_parm);

// What every learner does first for n examples: the kernel-evaluation count
// reset, new_vars_per_qp settled within qp_size_max, the shrinking state, the
// arrays and the model allocated.
void start_learner(int32_t n, int32_t feature_count, learn_parm* learn_parm,
                   kernel_parm* kernel_parm, model* m, shrink_state* shrink,
                   learner_arrays* arrays);
// C = 1/r^2 when the caller left it 0; none from an empty or all-zero set,
// where it would be infinite.
void set_default_slack_cost(learn_parm* learn_parm, int32_t n, double r);

// Starts the solution from alphas_io (in/out: made non-negative and clipped to
// example_cost): every kernel_sum from scratch and every positive alpha in
// the model; arrays->alphas then holds the start.
void warm_start(doc** docs, int32_t n, int32_t feature_count, learn_parm* learn_parm,
                kernel_parm* kernel_parm, kernel_cache* cache, model* m, learner_arrays* arrays,
                double* alphas_io);

// "Runtime in cpu-seconds: ..." for an elapsed time in hundredths of a second.
void print_runtime(double elapsed, const timing_profile* timing);
// Support vectors whose |alpha| is at their example's upper bound.
int32_t count_bounded_support_vectors(model* m, learn_parm* learn_parm);

#endif
