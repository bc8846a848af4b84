// The shared skeleton of the SVM core's learners.
#include "svm/learner_common.h"

#include <cmath>
#include <cstring>

#include "host/host_io.h"
#include "svm/dense_matrix.h"
#include "svm/kernel_cache.h"
#include "svm/optimizer_steps.h"

// Sets up, warm-starts and reports on one training run. start_learner settles the parameters and
// allocates the shrinking state, the per-example arrays and an empty model; the learner then fills
// labels, rhs and example_cost. warm_start may follow: it reads those three and relies on alphas
// and kernel_sum still being zero, so it has to come before any optimiser step.
// free_learner_arrays ends the run by releasing the arrays together with example_cost, which is
// stored in learn_parm but sized and owned with them.
void allocate_learner_arrays(learner_arrays* arrays, int32_t n, learn_parm* learn_parm) {
  const size_t count = count_of(n);
  arrays->labels = allocate<int32_t>(count);
  arrays->inconsistent = allocate<int32_t>(count);
  arrays->unlabeled = allocate<int32_t>(count);
  arrays->rhs = allocate<double>(count);
  arrays->alphas = allocate<double>(count);
  arrays->kernel_sum = allocate<double>(count);
  learn_parm->example_cost = allocate<double>(count);
  for (size_t i = 0; i < count; i++) {
    arrays->inconsistent[i] = 0;
    arrays->unlabeled[i] = 0;
    arrays->alphas[i] = 0;
    arrays->kernel_sum[i] = 0;
  }
}

void free_learner_arrays(learner_arrays* arrays, learn_parm* learn_parm) {
  my_free(arrays->labels);
  my_free(arrays->inconsistent);
  my_free(arrays->unlabeled);
  my_free(arrays->rhs);
  my_free(arrays->alphas);
  my_free(arrays->kernel_sum);
  my_free(learn_parm->example_cost);
  // learn_parm outlives the arrays; my_free ignores null, so clearing the pointer makes a second
  // release harmless.
  learn_parm->example_cost = nullptr;
  *arrays = learner_arrays{};
}

void start_learner(int32_t n, int32_t feature_count, learn_parm* learn_parm,
                   kernel_parm* kernel_parm, model* m, shrink_state* shrink,
                   learner_arrays* arrays) {
  learn_parm->feature_count = feature_count;
  kernel_cache_statistic = 0;
  // A value of 1 or less, or one above qp_size_max, becomes qp_size_max: with a maximum of 10,
  // both 0 and 12 turn into 10, while 4 stays.
  if (learn_parm->new_vars_per_qp <= 1 || learn_parm->new_vars_per_qp > learn_parm->qp_size_max) {
    learn_parm->new_vars_per_qp = learn_parm->qp_size_max;
  }
  init_shrink_state(shrink, n, 50000);
  allocate_learner_arrays(arrays, n, learn_parm);
  init_learner_model(m, n, feature_count, kernel_parm);
}

void set_default_slack_cost(learn_parm* learn_parm, int32_t n, double r) {
  // A non-zero cost from the caller is kept. An r of 2 gives C = 0.25.
  if (learn_parm->slack_cost == 0.0 && n > 0 && r > 0) {
    learn_parm->slack_cost = 1.0 / (r * r);
    if (verbosity >= 1) {
      host::print("Setting default regularization parameter C=%.4f\n", learn_parm->slack_cost);
    }
  }
}

void init_learner_model(model* m, int32_t n, int32_t feature_count, kernel_parm* kernel_parm) {
  // Entry 0 is reserved, so n support vectors occupy 1 to n and the arrays need more than n
  // entries.
  const size_t count = count_of(n) + 2;
  m->support_vectors = allocate<doc*>(count);
  m->alpha = allocate<double>(count);
  m->sv_position = allocate<int32_t>(count);
  // Not read before an example enters the model; -1 keeps a stray read harmless.
  for (size_t i = 0; i < count; i++) m->sv_position[i] = -1;
  m->bounded_sv_count = 0;
  m->b = 0.0;
  m->support_vectors[0] = nullptr;
  m->alpha[0] = 0.0;
  m->linear_weights = nullptr;
  m->doc_count = n;
  m->max_feature_index = feature_count;
  m->kernel_parm = *kernel_parm;
  m->loo_error = m->loo_recall = m->loo_precision = -1.0;
  m->xa_error = m->xa_recall = m->xa_precision = -1.0;
  // The count includes the reserved entry 0, so 1 means empty; loops over support vectors start at
  // 1, and the next one is stored at index sv_count.
  m->sv_count = 1;
  m->max_violation = 0.0;
}

void warm_start(doc** docs, int32_t n, int32_t feature_count, learn_parm* learn_parm,
                kernel_parm* kernel_parm, kernel_cache* cache, model* m, learner_arrays* arrays,
                double* alphas_io) {
  if (verbosity >= 1) host::print("Computing starting state...");
  const bool linear = kernel_parm->kernel_type == LINEAR;
  int32_t* all = allocate<int32_t>(count_of(n));
  // compute_index writes four -1 entries after the last index, so the list needs at least n + 4
  // places.
  int32_t* index = allocate<int32_t>(count_of(n) + 11);
  float* row = nullptr;
  double* weights = nullptr;
  // A linear kernel works through one dense weight vector, other kernels through one kernel row;
  // the buffer that is not needed stays null.
  if (linear) {
    weights = create_nvector(feature_count);
    clear_nvector(weights, feature_count);
  } else {
    row = allocate<float>(count_of(n));
  }
  double* cost = learn_parm->example_cost;
  for (int32_t i = 0; i < n; i++) {
    all[i] = 1;
    alphas_io[i] = std::fabs(alphas_io[i]);
    // Clipping assigns the cost itself, which is why the second caching pass can find these alphas
    // with an exact comparison.
    if (alphas_io[i] > cost[i]) alphas_io[i] = cost[i];
  }
  if (cache != nullptr && !linear) {
    // Free alphas first: their rows are the ones the optimiser will need.
    for (int32_t i = 0; i < n; i++) {
      if (alphas_io[i] > 0 && alphas_io[i] < cost[i] && kernel_cache_space_available(cache) &&
          !kernel_cache_check(cache, i)) {
        cache_kernel_row(cache, docs, i, kernel_parm);
      }
    }
    for (int32_t i = 0; i < n; i++) {
      if (alphas_io[i] == cost[i] && kernel_cache_space_available(cache) &&
          !kernel_cache_check(cache, i)) {
        cache_kernel_row(cache, docs, i, kernel_parm);
      }
    }
  }
  compute_index(all, n, index);
  // arrays->alphas is still zero and serves as the old solution, so the ordinary incremental
  // update builds the full kernel_sum. The same index is working set and active list, which covers
  // all n examples.
  update_linear_component(docs, arrays->labels, index, alphas_io, arrays->alphas, index, n,
                          feature_count, kernel_parm, cache, arrays->kernel_sum, row, weights);
  // Against old alphas of zero, each positive alpha counts as newly entering, so the empty model
  // fills up and the bounded count starts right. kernel_sum has to be complete first, because b is
  // computed from it.
  calculate_svm_model(docs, arrays->labels, arrays->unlabeled, arrays->kernel_sum, alphas_io,
                      arrays->alphas, arrays->rhs, learn_parm, index, index, m);
  // Copied only now: had the start been stored earlier, old and new alphas would be equal and both
  // calls above would see no change.
  if (n > 0) std::memcpy(arrays->alphas, alphas_io, sizeof(double) * count_of(n));
  my_free(all);
  my_free(index);
  my_free(row);
  free_nvector(weights);
  if (verbosity >= 1) host::print("done.\n");
}

void print_runtime(double elapsed, const timing_profile* timing) {
  if (verbosity >= 2) {
    // The phase times share the unit of elapsed: with elapsed = 200 the scale is 0.5, so a phase
    // of 50 prints as 25%.
    const double scale = 100.0 / elapsed;
    host::print(
        "Runtime in cpu-seconds: %.2f (%.2f%% for kernel/%.2f%% for optimizer/%.2f%% for "
        "final/%.2f%% for update/%.2f%% for model/%.2f%% for check/%.2f%% for select)\n",
        elapsed / 100.0, timing->kernel_time * scale, timing->optimizer_time * scale,
        timing->final_time * scale, timing->update_time * scale, timing->model_time * scale,
        timing->check_time * scale, timing->select_time * scale);
  } else {
    host::print("Runtime in cpu-seconds: %.2f\n", elapsed / 100.0);
  }
}

int32_t count_bounded_support_vectors(model* m, learn_parm* learn_parm) {
  int32_t count = 0;
  for (int32_t k = 1; k < m->sv_count; k++) {
    const int32_t example = m->support_vectors[k]->doc_index;
    // alpha[k] carries the sign of the label, so its magnitude is compared; bound_epsilon lets a
    // value just under the cost count as bounded.
    if (std::fabs(m->alpha[k]) >= learn_parm->example_cost[example] - learn_parm->bound_epsilon) {
      count++;
    }
  }
  return count;
}
