// The steps the decomposition loops are built from. For n examples with signs y
// (labels), right-hand sides c (rhs) and kernel K, the loops minimise
//
//   W(a) = 1/2 sum_ij a_i a_j y_i y_j K(i,j) + sum_i a_i (eps - y_i c_i)
//   s.t.   0 <= a_i <= example_cost[i]  and, with use_threshold, sum_i y_i a_i = 0.
//
// kernel_sum_i = sum_j a_j y_j K(i,j); dist_i = (kernel_sum_i - b) y_i;
// target_i = -(eps - y_i c_i). An a_i above bound_epsilon needs
// dist_i <= target_i + tol; one below example_cost[i] - bound_epsilon needs
// dist_i >= target_i - tol.
//
// Arrays are indexed by example number (= doc_index). Index lists (working_set,
// active_list) hold example numbers in increasing order ended by -1 and have
// room for n + 11 entries. Model invariant: sv_position[e] is e's position in
// support_vectors/alpha (1 .. sv_count - 1), or -1 when e is no support vector.
#ifndef CORVANE_SVM_OPTIMIZER_STEPS_H
#define CORVANE_SVM_OPTIMIZER_STEPS_H

#include <vector>

#include "svm/kernel_cache.h"
#include "svm/qp_solver.h"
#include "svm/svm_common.h"

// Index lists.
// The examples with a non-zero flag, then four -1; returns their number.
int32_t compute_index(int32_t* flags, int32_t n, int32_t* list);
void clear_index(int32_t* list);
void add_to_index(int32_t* list, int32_t example);

// Kernel values between the n examples of one optimisation, each computed once
// with kernel() and kept exactly as it came out (the two orders of a pair
// apart), so that sub-problems reassembled at every iteration from the same
// examples cost no kernel evaluation twice. Problems above kMaxExamples keep
// nothing and evaluate as before.
class kernel_memo {
 public:
  static constexpr int32_t kMaxExamples = 1024;
  explicit kernel_memo(int32_t n);
  double get(kernel_parm* kernel_parm, doc** docs, int32_t i, int32_t j);

 private:
  int32_t n_;
  std::vector<std::vector<double>> rows_;  // row i made at its first use; NaN until computed
};

// Sub-problem over the working set (count examples): assembles *qp (kernel
// values computed directly, in double), solves it with optimize_qp (writing
// model->b) and writes the new alphas of the working set. Examples that are
// neither chosen nor eq_exclude'd fix the equality's constant, with eq_target.
// qp_tolerance (in/out) is the KT tolerance handed to optimize_qp. unlabeled and
// kernel_row are not used. A memo (or null) supplies the kernel values.
void optimize_svm(doc** docs, int32_t* labels, int32_t* unlabeled, int32_t* eq_exclude,
                  double eq_target, int32_t* chosen, int32_t* active_list, model* model, int32_t n,
                  int32_t* working_set, int32_t count, double* alphas, double* kernel_sum,
                  double* rhs, learn_parm* learn_parm, float* kernel_row, kernel_parm* kernel_parm,
                  quadratic_program* qp, double* qp_tolerance, kernel_memo* memo = nullptr);
void compute_matrices_for_optimization(doc** docs, int32_t* labels, int32_t* unlabeled,
                                       int32_t* eq_exclude, double eq_target, int32_t* chosen,
                                       int32_t* active_list, int32_t* working_set, model* model,
                                       double* alphas, double* kernel_sum, double* rhs,
                                       int32_t count, int32_t n, learn_parm* learn_parm,
                                       float* kernel_row, kernel_parm* kernel_parm,
                                       quadratic_program* qp, kernel_memo* memo = nullptr);

// Brings kernel_sum of the active examples up to date for the working-set
// examples whose alpha moved from alphas_old. kernel_row (n floats) is scratch;
// weight_scratch (feature_count + 1 doubles, linear kernel only) must be zero on
// entry and is zero again on return.
void update_linear_component(doc** docs, int32_t* labels, int32_t* active_list, double* alphas,
                             double* alphas_old, int32_t* working_set, int32_t n,
                             int32_t feature_count, kernel_parm* kernel_parm, kernel_cache* cache,
                             double* kernel_sum, float* kernel_row, double* weight_scratch);

// Enters, removes and updates the working set's support vectors in *model and
// recomputes b; returns the number of support vectors.
int32_t calculate_svm_model(doc** docs, int32_t* labels, int32_t* unlabeled, double* kernel_sum,
                            double* alphas, double* alphas_old, double* rhs, learn_parm* learn_parm,
                            int32_t* working_set, int32_t* active_list, model* model);

// KT test of the active examples against learn_parm->kt_epsilon. Out:
// *max_violation, *misclassified, last_suboptimal[i] = iteration for examples
// not safely at a bound; updates learn_parm->shrink_epsilon (in: the previous
// *max_violation). target_tolerance is the final tolerance of the loop. Returns
// 1 if another pass is needed.
int32_t check_optimality(model* model, int32_t* labels, int32_t* unlabeled, double* alphas,
                         double* kernel_sum, double* rhs, int32_t n, learn_parm* learn_parm,
                         double* max_violation, double target_tolerance, int32_t* misclassified,
                         int32_t* inconsistent, int32_t* active_list, int32_t* last_suboptimal,
                         int32_t iteration, kernel_parm* kernel_parm);
// The same with slack variables shared by the examples of one slack_index.
int32_t check_optimality_sharedslack(doc** docs, model* model, int32_t* labels, double* alphas,
                                     double* kernel_sum, double* rhs, double* slack,
                                     double* alpha_slack, int32_t n, learn_parm* learn_parm,
                                     double* max_violation, double target_tolerance,
                                     int32_t* misclassified, int32_t* active_list,
                                     int32_t* last_suboptimal, int32_t iteration,
                                     kernel_parm* kernel_parm);
// slack[s] = max(0 ... over the active members i of s of target_i - y_i kernel_sum_i).
void compute_shared_slacks(doc** docs, int32_t* labels, double* alphas, double* kernel_sum,
                           double* rhs, int32_t* active_list, learn_parm* learn_parm, double* slack,
                           double* alpha_slack);

// Working-set selection: append up to count examples (count / 2 per direction)
// to working_set, mark them chosen and end the list with -1; return how many.
// sel_value, sel_order, sel_key are scratch of n entries (sel_key n + 11).
// With cached_only and a cache, only examples whose row is cached qualify.
int32_t select_next_qp_subproblem_grad(int32_t* labels, int32_t* unlabeled, double* alphas,
                                       double* kernel_sum, double* rhs, int32_t n, int32_t count,
                                       learn_parm* learn_parm, int32_t* inconsistent,
                                       int32_t* active_list, int32_t* working_set,
                                       double* sel_value, int32_t* sel_order, kernel_cache* cache,
                                       int32_t cached_only, int32_t* sel_key, int32_t* chosen);
// The same, preferring examples by the rotating key (iteration + i) mod n.
int32_t select_next_qp_subproblem_rand(int32_t* labels, int32_t* unlabeled, double* alphas,
                                       double* kernel_sum, double* rhs, int32_t n, int32_t count,
                                       learn_parm* learn_parm, int32_t* inconsistent,
                                       int32_t* active_list, int32_t* working_set,
                                       double* sel_value, int32_t* sel_order, kernel_cache* cache,
                                       int32_t* sel_key, int32_t* chosen, int32_t iteration);
// The slack index of the full slack set with the largest violation (0 if none);
// *violation_out receives it (0 if none).
int32_t select_next_qp_slackset(doc** docs, int32_t* labels, double* alphas, double* kernel_sum,
                                double* slack, double* alpha_slack, double* rhs,
                                learn_parm* learn_parm, int32_t* active_list,
                                double* violation_out);
// order[0 .. min(count, k) - 1] = indices of the largest values, largest first;
// equal values keep the earlier index first. Nothing for k < 1.
void select_top_n(double* values, int32_t count, int32_t* order, int32_t k);

// W(a) over the active examples.
double compute_objective_function(double* alphas, double* kernel_sum, double* rhs, double eps,
                                  int32_t* labels, int32_t* active_list);

// Inconsistent examples (examples already flagged or unlabelled are skipped).
// Each flags examples in inconsistent[], adds them to *inconsistent_count and
// returns 2 if it flagged any, else 0.
// Those at their upper bound.
int32_t identify_inconsistent(double* alphas, int32_t* labels, int32_t* unlabeled, int32_t n,
                              learn_parm* learn_parm, int32_t* inconsistent_count,
                              int32_t* inconsistent);
// Those with (kernel_sum_i - b) y_i <= 0.
int32_t identify_misclassified(double* kernel_sum, int32_t* labels, int32_t* unlabeled, int32_t n,
                               model* model, int32_t* inconsistent_count, int32_t* inconsistent);
// Only the one with the smallest (kernel_sum_i - b) y_i, if below 0.
int32_t identify_one_misclassified(double* kernel_sum, int32_t* labels, int32_t* unlabeled,
                                   int32_t n, model* model, int32_t* inconsistent_count,
                                   int32_t* inconsistent);

#endif
