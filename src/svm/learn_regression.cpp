// The eps-insensitive regression learner (see learners.h). Example i becomes
// two variables, i with y = +1 and 2n-1-i with y = -1, both with rhs = value:
// the dual of the tube |f(x_i) - value_i| <= eps + xi_i. The model's support
// vectors are mapped back to the caller's examples at the end.
#include <cmath>

#include "host/host_io.h"
#include "svm/decomposition.h"
#include "svm/kernel_cache.h"
#include "svm/learn_optimization.h"
#include "svm/learner_common.h"
#include "svm/learners.h"
#include "svm/model_files.h"
#include "svm/shrinking.h"
#include "svm/sparse_vector.h"

namespace {

// Example i and its mirror 2n-1-i, sharing i's feature list (released shallow).
doc** mirrored_examples(doc** docs, int32_t n) {
  const int32_t total = 2 * n;
  auto* copies = static_cast<doc**>(my_malloc(sizeof(doc*) * (total > 0 ? total : 0)));
  for (int32_t i = 0; i < n; i++) {
    const int32_t mirror = total - 1 - i;
    copies[i] = create_example(i, docs[i]->query_id, docs[i]->slack_index, docs[i]->cost_factor,
                               docs[i]->features);
    copies[mirror] = create_example(mirror, docs[i]->query_id, docs[i]->slack_index,
                                    docs[i]->cost_factor, docs[i]->features);
  }
  return copies;
}

// The tube's two sides: y = +1 for i and -1 for its mirror, both with the value as rhs.
void set_regression_targets(doc** docs, const double* values, int32_t n, learn_parm* learn_parm,
                            learner_arrays& arrays) {
  const int32_t total = 2 * n;
  const double cost = learn_parm->slack_cost;
  for (int32_t i = 0; i < n; i++) {
    const int32_t mirror = total - 1 - i;
    arrays.labels[i] = 1;
    arrays.labels[mirror] = -1;
    arrays.rhs[i] = arrays.rhs[mirror] = values[i];
    learn_parm->example_cost[i] = cost * learn_parm->cost_ratio * docs[i]->cost_factor;
    learn_parm->example_cost[mirror] = cost * docs[i]->cost_factor;
  }
}

// A cache of the caller's is sized for its n examples: a new one for 2n
// (the old one cleaned up, not leaked).
kernel_cache* cache_for_mirrors(kernel_cache** cache_io, int32_t total, kernel_parm* kernel_parm) {
  if (*cache_io != nullptr) {
    const int32_t megabytes = (*cache_io)->capacity / (1 << 18);
    kernel_cache_cleanup(*cache_io);
    *cache_io = nullptr;
    *cache_io = kernel_cache_init(total, megabytes);
    if (kernel_parm->kernel_type == LINEAR) {
      host::print("WARNING: Using a kernel cache for linear case will slow optimization down!\n");
    }
  }
  return *cache_io;
}

void print_regression_result(doc** docs, int32_t n, learn_parm* learn_parm,
                             kernel_parm* kernel_parm, model* m, const learner_arrays& arrays,
                             int32_t iterations, double max_violation, double start,
                             timing_profile* timing) {
  const int32_t total = 2 * n;
  if (verbosity == 1) host::print("done. (%d iterations)\n", iterations);
  host::print("Optimization finished (maxdiff=%.5f).\n", max_violation);
  print_runtime(get_runtime() - start, timing);
  host::print("Number of SV: %d (including %d at upper bound)\n", m->sv_count - 1,
              count_bounded_support_vectors(m, learn_parm));
  if (learn_parm->skip_final_check == 0) {
    double loss = 0;
    double squared_norm = 0;
    for (int32_t i = 0; i < total; i++) {
      const double dist = (arrays.kernel_sum[i] - m->b) * arrays.labels[i];
      const double target = arrays.rhs[i] * arrays.labels[i] - learn_parm->tube_epsilon;
      if (target - learn_parm->kt_epsilon > dist) loss += target - dist;
      squared_norm += arrays.alphas[i] * arrays.labels[i] * arrays.kernel_sum[i];
    }
    host::print("L1 loss: loss=%.5f\n", loss);
    host::print("Norm of weight vector: |w|=%.5f\n", std::sqrt(squared_norm));
    host::print("Norm of longest example vector: |x|=%.5f\n",
                length_of_longest_document_vector(docs, n, kernel_parm));
  }
  host::print("Number of kernel evaluations: %d\n", kernel_cache_statistic);
}

}  // namespace

void svm_learn_regression(doc** docs, double* values, int32_t n, int32_t feature_count,
                          learn_parm* learn_parm, kernel_parm* kernel_parm, kernel_cache** cache_io,
                          model* m) {
  const double start = get_runtime();
  timing_profile timing{0, 0, 0, 0, 0, 0, 0};
  const int32_t total = 2 * n;
  shrink_state shrink;
  learner_arrays arrays;
  start_learner(total, feature_count, learn_parm, kernel_parm, m, &shrink, &arrays);
  doc** copies = mirrored_examples(docs, n);
  set_default_slack_cost(learn_parm, total, estimate_r_delta_average(copies, total, kernel_parm));
  set_regression_targets(docs, values, n, learn_parm, arrays);
  kernel_cache* cache = cache_for_mirrors(cache_io, total, kernel_parm);

  if (verbosity == 1) host::print("Optimizing");
  double max_violation = 0;
  const int32_t iterations = optimize_to_convergence(
      copies, arrays.labels, total, feature_count, learn_parm, kernel_parm, cache, &shrink, m,
      arrays.inconsistent, arrays.unlabeled, arrays.alphas, arrays.kernel_sum, arrays.rhs, &timing,
      &max_violation, -1, 1);
  if (verbosity >= 1) {
    print_regression_result(docs, n, learn_parm, kernel_parm, m, arrays, iterations, max_violation,
                            start, &timing);
  }

  if (!learn_parm->alpha_file.empty()) {
    write_alphas(learn_parm->alpha_file, arrays.alphas, arrays.labels, total);
  }
  // The support vectors become the caller's examples again.
  for (int32_t k = 1; k < m->sv_count; k++) {
    const int32_t p = m->support_vectors[k]->doc_index;
    m->support_vectors[k] = p < n ? docs[p] : docs[total - p - 1];
  }
  for (int32_t i = 0; i < total; i++) free_example(copies[i], 0);
  my_free(copies);
  shrink_state_cleanup(&shrink);
  free_learner_arrays(&arrays, learn_parm);
}
