// Kernels and decision values of the SVM solver core, and the quantities of a
// trained model derived from them.
#ifndef CORVANE_SVM_KERNEL_H
#define CORVANE_SVM_KERNEL_H

#include "svm/svm_common.h"

// K(a, b) of the two vectors (first list elements) for kernel types 0..4;
// counts the evaluation in kernel_cache_statistic. The RBF kernel caches each
// argument's squared_norm. Fatal "Error: Unknown kernel function\n" otherwise.
double single_kernel(kernel_parm* kernel_parm, svector* a, svector* b);
double custom_kernel(kernel_parm* kernel_parm, svector* a, svector* b);
// Kernel of two examples: an explicit Gram-matrix lookup (type 5; 0 when either
// gram_index is negative) or sum over same-group list pairs of factor-weighted
// single kernels.
double kernel(kernel_parm* kernel_parm, doc* a, doc* b);

// Decision value sum_i alpha_i K(sv_i, x) - b, or from linear_weights for a
// linear model that has them.
double classify_example(model* model, doc* example);
// From linear_weights, without checking the kernel type or that they exist.
double classify_example_linear(model* model, doc* example);

// sqrt(sum_ij alpha_i alpha_j K(sv_i, sv_j)).
double model_length_s(model* model);
// The same from the explicit weight vector; linear kernels only.
double model_length_n(model* model);
// Computes linear_weights (max_feature_index + 1 entries) from the support
// vectors; any previous array is not freed (it may belong to another model).
void add_weight_vector_to_linear_model(model* model);

#endif
