// Kernels, decision values and the norms and weights of a trained model.
//
// Dense weight arrays of a model hold max_feature_index + 1 entries; features
// beyond that index (from a document the model never saw) weigh 0 rather than
// reading past the array.
#include "svm/kernel.h"

#include <cmath>

#include "host/host_io.h"
#include "svm/sparse_vector.h"

// Evaluates kernels between sparse vectors and builds decision values and weight norms on top of
// them. kernel walks the vector lists of two examples and calls single_kernel for matching groups;
// classify_example and model_length_s sum those results over the support vectors, which start at
// index 1. For linear models, add_weight_vector_to_linear_model folds the support vectors into one
// dense array, after which classify_example takes the shorter path through
// classify_example_linear.
double custom_kernel(kernel_parm* /*kernel_parm*/, svector* /*a*/, svector* /*b*/) {
  return 1.0;
}

double single_kernel(kernel_parm* kernel_parm, svector* a, svector* b) {
  // Counted modulo 2^32: a long run must not overflow a signed counter.
  kernel_cache_statistic = static_cast<int32_t>(static_cast<uint32_t>(kernel_cache_statistic) + 1u);
  switch (kernel_parm->kernel_type) {
    case LINEAR:
      return sprod_ss(a, b);
    case POLY:
      return std::pow(kernel_parm->coef_lin * sprod_ss(a, b) + kernel_parm->coef_const,
                      static_cast<double>(kernel_parm->poly_degree));
    case RBF: {
      // A negative squared_norm means not computed yet. The value is stored in the vector itself,
      // so code that changes the entries later must make it negative again.
      if (a->squared_norm < 0) a->squared_norm = sprod_ss(a, a);
      if (b->squared_norm < 0) b->squared_norm = sprod_ss(b, b);
      // |a - b|^2 expanded, so only the dot product is new work: norms 5 and 2 with product 3 give
      // 5 - 6 + 2 = 1.
      const double distance = a->squared_norm - 2 * sprod_ss(a, b) + b->squared_norm;
      return std::exp(distance * (-kernel_parm->rbf_gamma));
    }
    case SIGMOID:
      return std::tanh(kernel_parm->coef_lin * sprod_ss(a, b) + kernel_parm->coef_const);
    case CUSTOM:
      return custom_kernel(kernel_parm, a, b);
    default:
      host::fatal("Error: Unknown kernel function\n");
  }
}

double kernel(kernel_parm* kernel_parm, doc* a, doc* b) {
  if (kernel_parm->kernel_type == GRAM) {
    if (a->gram_index < 0 || b->gram_index < 0) return 0;
    // Only the lower triangle of the Gram matrix is read: indices 2 and 5 in either order give
    // element[5][2].
    const int32_t row = maxl(a->gram_index, b->gram_index);
    const int32_t column = minl(a->gram_index, b->gram_index);
    return kernel_parm->gram_matrix->element[row][column];
  }
  double sum = 0;
  for (svector* x = a->features; x != nullptr; x = x->next) {
    for (svector* y = b->features; y != nullptr; y = y->next) {
      if (x->kernel_group == y->kernel_group) {
        sum += single_kernel(kernel_parm, x, y) * (x->factor * y->factor);
      }
    }
  }
  return sum;
}

double classify_example_linear(model* model, doc* example) {
  double total = 0;
  for (svector* element = example->features; element != nullptr; element = element->next) {
    double t = 0;
    // Feature number 0 ends the entries, so each vector must carry that terminator.
    for (const word* w = element->entries; w->feature_number != 0; w++) {
      if (w->feature_number <= model->max_feature_index) {
        t += w->weight * model->linear_weights[w->feature_number];
      }
    }
    total += t * element->factor;
  }
  return total - model->b;
}

double classify_example(model* model, doc* example) {
  // Without linear_weights a linear model still works, at the cost of one kernel evaluation per
  // support vector.
  if (model->kernel_parm.kernel_type == LINEAR && model->linear_weights != nullptr) {
    return classify_example_linear(model, example);
  }
  double sum = 0;
  for (int32_t i = 1; i < model->sv_count; i++) {
    sum += kernel(&model->kernel_parm, model->support_vectors[i], example) * model->alpha[i];
  }
  return sum - model->b;
}

// Takes one kernel evaluation per ordered pair, so the cost grows with the square of the support
// vectors. Two orthogonal unit vectors with alphas 3 and -4 give sqrt(9 + 16) = 5.
double model_length_s(model* model) {
  double sum = 0;
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (int32_t j = 1; j < model->sv_count; j++) {
      sum += kernel(&model->kernel_parm, model->support_vectors[i], model->support_vectors[j]) *
             (model->alpha[j] * model->alpha[i]);
    }
  }
  return std::sqrt(sum);
}

double model_length_n(model* model) {
  if (model->kernel_parm.kernel_type != LINEAR) {
    host::fatal("ERROR: model_length_n applies only to linear kernel!\n");
  }
  // One above the largest feature index; the buffer has n + 1 entries, and all are cleared because
  // the vectors are added onto them.
  const int32_t n = maxl(model->max_feature_index, 0) + 1;
  double* weights = static_cast<double*>(my_malloc(sizeof(double) * (static_cast<size_t>(n) + 1)));
  for (int32_t i = 0; i <= n; i++) weights[i] = 0;
  for (int32_t i = 1; i < model->sv_count; i++) {
    add_list_n_ns(weights, model->support_vectors[i]->features, model->alpha[i]);
  }
  svector* weight_vector = create_svector_n_r(weights, n, nullptr, 1.0, 0);
  const double length = std::sqrt(sprod_ss(weight_vector, weight_vector));
  free_svector(weight_vector);
  my_free(weights);
  return length;
}

// The weights are a snapshot: after alpha or the support vectors change, call this again, or
// classify_example goes on using the old array.
void add_weight_vector_to_linear_model(model* model) {
  const int32_t n = maxl(model->max_feature_index, 0);
  model->linear_weights =
      static_cast<double*>(my_malloc(sizeof(double) * (static_cast<size_t>(n) + 1)));
  for (int32_t i = 0; i <= n; i++) model->linear_weights[i] = 0;
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (svector* element = model->support_vectors[i]->features; element != nullptr;
         element = element->next) {
      // An alpha of 2, a factor of 0.5 and a word weight of 3 add 3 to that feature's weight.
      const double scale = element->factor * model->alpha[i];
      for (const word* w = element->entries; w->feature_number != 0; w++) {
        if (w->feature_number <= n) model->linear_weights[w->feature_number] += w->weight * scale;
      }
    }
  }
}
