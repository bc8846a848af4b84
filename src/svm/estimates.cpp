// Radius, VC-dimension and xi/alpha estimates of a trained classifier.
//
// An example i with alpha_i and slack xi_i = max(0, 1 - y_i f(x_i)) can only
// be a leave-one-out error when rho alpha_i R^2 + xi_i >= 1 (R: the radius of
// the data around the origin); the estimates count such examples.
#include <cmath>

#include "svm/kernel.h"
#include "svm/learners.h"
#include "svm/sparse_vector.h"

namespace {

// Measures how far examples lie from the zero vector in kernel space and turns that radius into a
// VC-dimension figure and into error, recall and precision estimates. The origin is an example
// with an empty word list, so distances come from ordinary kernel calls. compute_xa_estimates
// takes R over the training examples and, at xi_alpha_depth 1 or more, re-tests each suspect
// through distribute_alpha_t_greedily.
doc* origin_example() {
  word terminator{0, 0.0f};
  return create_example(-2, 0, 0, 0, create_svector(&terminator, "", 1.0));
}

// Squared distance is K(x,x) - 2 K(x,0) + K(0,0); the origin terms matter because RBF, for one,
// gives K(0,0) = 1. An empty range returns 0.
double largest_distance_from_origin(doc** docs, int32_t first, int32_t end,
                                    kernel_parm* kernel_parm) {
  doc* origin = origin_example();
  double largest = 0;
  for (int32_t i = first; i < end; i++) {
    const double distance =
        std::sqrt(kernel(kernel_parm, docs[i], docs[i]) - 2 * kernel(kernel_parm, docs[i], origin) +
                  kernel(kernel_parm, origin, origin));
    if (distance > largest) largest = distance;
  }
  free_example(origin, 1);
  return largest;
}

}  // namespace

double estimate_r_delta(doc** docs, int32_t n, kernel_parm* kernel_parm) {
  return largest_distance_from_origin(docs, 0, n, kernel_parm);
}

double estimate_sphere(model* model) {
  return largest_distance_from_origin(model->support_vectors, 1, model->sv_count,
                                      &model->kernel_parm);
}

// A negative w or r is computed from the model instead; w = 2 and r = 3 give 4 * 9 + 1 = 37.
double estimate_margin_vcdim(model* model, double w, double r) {
  if (w < 0) w = model_length_s(model);
  if (r < 0) r = estimate_sphere(model);
  return w * w * r * r + 1;
}

// Amount 1.0 over rooms 0.6 and 0.7 with similarities 0.9 and 0.5 returns 0.6 * 0.9 + 0.4 * 0.5 =
// 0.74. Whatever finds no room is dropped, and alphas stays unchanged.
double distribute_alpha_t_greedily(int32_t* sv_examples, int32_t sv_count, doc** docs,
                                   double* alphas, int32_t example, double amount,
                                   learn_parm* learn_parm, kernel_parm* kernel_parm) {
  if (amount <= 0 || sv_count <= 0) return 0.0;
  auto* similarity = static_cast<double*>(my_malloc(sizeof(double) * sv_count));
  auto* taken = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * sv_count));
  for (int32_t k = 0; k < sv_count; k++) {
    similarity[k] = kernel(kernel_parm, docs[example], docs[sv_examples[k]]);
    taken[k] = sv_examples[k] == example;
  }
  // Most similar first (the lowest position among equals), each up to the
  // room left below its bound.
  double remaining = amount;
  double sum = 0;
  while (remaining > 0) {
    int32_t best = -1;
    for (int32_t k = 0; k < sv_count; k++) {
      if (!taken[k] && (best < 0 || similarity[k] > similarity[best])) best = k;
    }
    if (best < 0) break;
    taken[best] = 1;
    const int32_t j = sv_examples[best];
    double share = learn_parm->example_cost[j] - alphas[j];
    if (share > remaining) share = remaining;
    // best is already marked taken, so skipping a full vector still advances the loop, which ends
    // within sv_count passes.
    if (share <= 0) continue;
    sum += share * similarity[best];
    remaining -= share;
  }
  my_free(similarity);
  my_free(taken);
  return sum;
}

void compute_xa_estimates(model* model, int32_t* labels, int32_t n, doc** docs, double* kernel_sum,
                          double* alphas, learn_parm* learn_parm, kernel_parm* kernel_parm,
                          double* error, double* recall, double* precision) {
  const double r = estimate_r_delta(docs, n, kernel_parm);
  const double r_squared = r * r;
  auto* free_svs = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * (n > 0 ? n : 0)));
  int32_t free_count = 0;
  if (learn_parm->xi_alpha_depth >= 1) {
    for (int32_t i = 0; i < n; i++) {
      if (alphas[i] > learn_parm->bound_epsilon &&
          alphas[i] < learn_parm->example_cost[i] - learn_parm->bound_epsilon) {
        free_svs[free_count++] = i;
      }
    }
  }
  int32_t labelled = 0;
  int32_t positives = 0;
  int32_t counted_positive = 0;
  int32_t counted_negative = 0;
  for (int32_t i = 0; i < n; i++) {
    if (labels[i] == 0) continue;
    labelled++;
    if (labels[i] > 0) positives++;
    // kernel_sum is the decision value before b is subtracted: 1.5 with b = 1 and label 1 gives
    // dist 0.5 and xi 0.5.
    const double dist = (kernel_sum[i] - model->b) * labels[i];
    const double xi = dist < 1 ? 1 - dist : 0.0;
    if (learn_parm->loo_rho * alphas[i] * r_squared + xi < 1) continue;
    // The finer test divides by alpha, so an example with alpha 0 is counted on xi alone.
    if (learn_parm->xi_alpha_depth >= 1 && alphas[i] > 0) {
      // Positive only while alpha R^2 + xi < 1; otherwise spread is 0. With alpha 0.4, R^2 1.5 and
      // xi 0.1, amount is 0.3 / 0.8 = 0.375.
      const double amount = (1 - xi - r_squared * alphas[i]) / (2 * alphas[i]);
      const double spread = distribute_alpha_t_greedily(free_svs, free_count, docs, alphas, i,
                                                        amount, learn_parm, kernel_parm);
      if (kernel(kernel_parm, docs[i], docs[i]) * alphas[i] + 2 * alphas[i] * spread + xi < 1) {
        continue;
      }
    }
    if (labels[i] > 0) {
      counted_positive++;
    } else {
      counted_negative++;
    }
  }
  my_free(free_svs);
  // A figure without examples to count over stays at -1.
  const int32_t counted = counted_positive + counted_negative;
  *error = labelled > 0 ? counted * 100.0 / labelled : -1.0;
  *recall =
      positives > 0 ? (1.0 - static_cast<double>(counted_positive) / positives) * 100.0 : -1.0;
  // Positives that stay right plus negatives that turn positive: 10 positives with 2 counted, and
  // 3 counted negatives, give 11 and a precision of 8 / 11.
  const int32_t predicted = positives - counted_positive + counted_negative;
  *precision = predicted > 0 ? (positives - counted_positive) * 100.0 / predicted : -1.0;
}
