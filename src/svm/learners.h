// The classification, regression and ranking learners of the SVM core, built
// on the decomposition optimiser like the optimisation learner, with the
// estimates they report (xi/alpha, leave-one-out, VC dimension) and the
// transductive learner's steps.
//
//   classification: min 1/2 |w|^2 + sum_i C_i xi_i,  y_i (w x_i - b) >= 1 - xi_i
//                   (C_i = C cost_ratio cost_factor_i for positives, C cost_factor_i
//                   for negatives; unlabelled examples take part through transduction);
//   regression:     eps-insensitive tube around the values, as a two-sign problem of
//                   2n variables;
//   ranking:        one constraint w (x_hi - x_lo) >= 1 + cost_hi - cost_lo per pair of
//                   examples of one query with different target values.
#ifndef CORVANE_SVM_LEARNERS_H
#define CORVANE_SVM_LEARNERS_H

#include <string>

#include "svm/svm_common.h"

struct kernel_cache;

// class_values > 0 positive, < 0 negative, 0 unlabelled. m: a record of the
// caller whose arrays are allocated here; alphas_io (in/out) may be null.
void svm_learn_classification(doc** docs, double* class_values, int32_t n, int32_t feature_count,
                              learn_parm* learn_parm, kernel_parm* kernel_parm,
                              kernel_cache* kernel_cache, model* m, double* alphas_io);
// *cache_io (in/out, may point to null) is replaced by a cache of the problem's
// size, the old one cleaned up.
void svm_learn_regression(doc** docs, double* values, int32_t n, int32_t feature_count,
                          learn_parm* learn_parm, kernel_parm* kernel_parm, kernel_cache** cache_io,
                          model* m);
void svm_learn_ranking(doc** docs, double* target_values, int32_t n, int32_t feature_count,
                       learn_parm* learn_parm, kernel_parm* kernel_parm, kernel_cache** cache_io,
                       model* m);

// Largest distance of an example from the origin in feature space.
double estimate_r_delta(doc** docs, int32_t n, kernel_parm* kernel_parm);
// The same over the model's support vectors.
double estimate_sphere(model* model);
// w^2 r^2 + 1; a negative w or r is estimated from the model.
double estimate_margin_vcdim(model* model, double w, double r);

// Xi/alpha estimates of the leave-one-out error, recall and precision (percent).
void compute_xa_estimates(model* model, int32_t* labels, int32_t n, doc** docs, double* kernel_sum,
                          double* alphas, learn_parm* learn_parm, kernel_parm* kernel_parm,
                          double* error, double* recall, double* precision);
// Spreads `amount` of alpha over the support vectors below their bound, most
// similar to example first, and returns sum over them of share * K(example, sv).
double distribute_alpha_t_greedily(int32_t* sv_examples, int32_t sv_count, doc** docs,
                                   double* alphas, int32_t example, double amount,
                                   learn_parm* learn_parm, kernel_parm* kernel_parm);
void estimate_transduction_quality(model* model, int32_t* labels, int32_t* unlabeled, int32_t n,
                                   doc** docs, double* kernel_sum, double* alphas,
                                   learn_parm* learn_parm, kernel_parm* kernel_parm);

// One transduction cycle (cycle counts from 0) of the plain loop, run when it
// has converged with unlabelled examples present: labels the unlabelled
// examples (first cycle) or raises their influence. Returns the loop's retrain
// flag.
int32_t incorporate_unlabeled_examples(model* model, int32_t* labels, int32_t* inconsistent,
                                       int32_t* unlabeled, double* alphas, double* kernel_sum,
                                       int32_t n, learn_parm* learn_parm, int32_t cycle);

// Writes the transductive predictions of the unlabelled examples; fatal
// "predfile could not be opened".
void write_prediction(const std::string& path, model* model, double* kernel_sum, double* alphas,
                      int32_t* unlabeled, int32_t* labels, int32_t n, learn_parm* learn_parm);

#endif
