// The optimisation learner (see learn_optimization.h) and the two radius
// estimates around it.
//
// The constraints become the dual of the decomposition optimiser with every
// sign +1, no threshold, eps = 0 and the right-hand sides as linear term, so
// that kernel_sum_i is the margin w x_i and target_i = rhs_i.
#include "svm/learn_optimization.h"

#include <cmath>

#include "host/host_io.h"
#include "svm/decomposition.h"
#include "svm/kernel.h"
#include "svm/learner_common.h"
#include "svm/model_files.h"
#include "svm/optimizer_steps.h"
#include "svm/shrinking.h"
#include "svm/sparse_vector.h"

namespace {

// A temporary example at the origin: an empty feature vector.
doc* origin_example() {
  // Feature number 0 ends a feature list, so a list that begins with it holds no features. The
  // caller releases the example together with its vector.
  word terminator{0, 0.0f};
  return create_example(-2, 0, 0, 0, create_svector(&terminator, "", 1.0));
}

// Expands |phi(x) - phi(0)|^2 into K(x,x) - 2K(x,0) + K(0,0), so the mapped vectors are never
// needed. For a linear kernel the vector (3, 4) gives 5. The origin terms matter for kernels such
// as the RBF, where K(0,0) is 1 and not 0.
double distance_from_origin(kernel_parm* kernel_parm, doc* example, doc* origin) {
  return std::sqrt(kernel(kernel_parm, example, example) -
                   2 * kernel(kernel_parm, example, origin) + kernel(kernel_parm, origin, origin));
}

// Every sign +1, the right-hand sides as the linear term, one cost for all.
void set_optimization_targets(doc** docs, const double* rhs, int32_t n, learn_parm* learn_parm,
                              learner_arrays& arrays) {
  for (int32_t i = 0; i < n; i++) {
    docs[i]->doc_index = i;
    arrays.rhs[i] = rhs[i];
    // Because every sign is +1, the cost ratio applies to all constraints here, not to one class.
    // With slack_cost 2, cost_ratio 1.5 and cost_factor 0.5 the upper bound of the alpha is 1.5.
    learn_parm->example_cost[i] =
        learn_parm->slack_cost * learn_parm->cost_ratio * docs[i]->cost_factor;
    arrays.labels[i] = 1;
  }
  if (learn_parm->shared_slack == 1) {
    for (int32_t i = 0; i < n; i++) {
      // Index 0 means that no slack set was assigned. Each constraint needs one, since
      // count_shared_slacks uses it as an array position.
      if (docs[i]->slack_index == 0) {
        host::fatal("Error: Missing shared slacks definitions in some of the examples.");
      }
    }
  }
}

// Prints the dual objective and |w|; returns the L1 loss of the plain slacks.
double print_dual_statistics(int32_t n, learn_parm* learn_parm, model* m,
                             const learner_arrays& arrays) {
  double loss = 0;
  double squared_norm = 0;
  double dual_value = 0;
  for (int32_t i = 0; i < n; i++) {
    const double dist = (arrays.kernel_sum[i] - m->b) * arrays.labels[i];
    // The tolerance only decides whether a constraint counts as violated; the whole shortfall is
    // then added. With rhs 1, margin 0.6 and tolerance 0.001 the loss grows by 0.4.
    if (arrays.rhs[i] - learn_parm->kt_epsilon > dist) loss += arrays.rhs[i] - dist;
    // kernel_sum_i already holds w x_i, so this sum is |w|^2. Half of it is taken from the linear
    // term below to give the dual objective.
    squared_norm += arrays.labels[i] * arrays.alphas[i] * arrays.kernel_sum[i];
    dual_value += arrays.alphas[i] * arrays.rhs[i];
  }
  dual_value -= 0.5 * squared_norm;
  host::print("Dual objective value: dval=%.5f\n", dual_value);
  host::print("Norm of weight vector: |w|=%.5f\n", std::sqrt(squared_norm));
  return loss;
}

// The shared slacks of the solution: the sets at their bound become the
// model's bounded count, *loss their sum; returns the sets with a non-zero alpha.
int32_t count_shared_slacks(doc** docs, int32_t n, learn_parm* learn_parm, model* m,
                            const learner_arrays& arrays, double* loss) {
  // The arrays are addressed by slack_index itself, so their size follows the largest index and
  // not the number of sets. Indices 1 and 5 need 6 slots, and the unused ones keep an alpha sum of
  // 0.
  int32_t slack_max = 0;
  for (int32_t i = 0; i < n; i++) slack_max = maxl(slack_max, docs[i]->slack_index);
  const size_t slack_count = static_cast<size_t>(slack_max) + 1;
  auto* slack = static_cast<double*>(my_malloc(sizeof(double) * slack_count));
  auto* alpha_slack = static_cast<double*>(my_malloc(sizeof(double) * slack_count));
  auto* all = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * count_of(n)));
  auto* index = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * (count_of(n) + 11)));
  for (size_t s = 0; s < slack_count; s++) slack[s] = alpha_slack[s] = 0;
  for (int32_t i = 0; i < n; i++) {
    // Marking every example makes compute_index list all of them, so that no constraint is left
    // out of the slacks.
    all[i] = 1;
    // The bound C applies to the sum over a set, not to a single alpha, so the alphas are added up
    // by slack_index.
    alpha_slack[docs[i]->slack_index] += arrays.alphas[i];
  }
  compute_index(all, n, index);
  compute_shared_slacks(docs, arrays.labels, arrays.alphas, arrays.kernel_sum, arrays.rhs, index,
                        learn_parm, slack, alpha_slack);
  // In this mode the model's count means slack sets at the bound, not single support vectors. The
  // loss passed in is likewise replaced by the sum of the shared slacks.
  m->bounded_sv_count = 0;
  *loss = 0;
  int32_t nonzero_sets = 0;
  for (size_t s = 0; s < slack_count; s++) {
    // With slack_cost 10, a set whose alphas are 6 and 4 reaches the bound although neither alpha
    // does alone. The epsilon absorbs small numerical shortfalls.
    if (alpha_slack[s] > learn_parm->slack_cost - learn_parm->bound_epsilon) {
      m->bounded_sv_count++;
    }
    if (alpha_slack[s] > learn_parm->bound_epsilon) nonzero_sets++;
    *loss += slack[s];
  }
  my_free(slack);
  my_free(alpha_slack);
  my_free(all);
  my_free(index);
  return nonzero_sets;
}

void print_final_statistics(doc** docs, int32_t n, learn_parm* learn_parm, kernel_parm* kernel_parm,
                            model* m, double loss, int32_t nonzero_sets) {
  // When the final check is skipped, only the number of kernel evaluations is printed.
  if (learn_parm->skip_final_check == 0) {
    if (learn_parm->shared_slack == 1) {
      host::print("Number of SV: %d\n", m->sv_count - 1);
      host::print("Number of non-zero slack variables: %d (%d slacks have non-zero alpha)\n",
                  m->bounded_sv_count, nonzero_sets);
    } else {
      host::print("Number of SV: %d (including %d at upper bound)\n", m->sv_count - 1,
                  count_bounded_support_vectors(m, learn_parm));
    }
    host::print("L1 loss: loss=%.5f\n", loss);
    host::print("Norm of longest example vector: |x|=%.5f\n",
                length_of_longest_document_vector(docs, n, kernel_parm));
  }
  host::print("Number of kernel evaluations: %d\n", kernel_cache_statistic);
}

}  // namespace

double estimate_r_delta_average(doc** docs, int32_t n, kernel_parm* kernel_parm) {
  // Returning early avoids dividing by zero in the mean.
  if (n <= 0) return 0.0;
  doc* origin = origin_example();
  double sum = 0;
  for (int32_t i = 0; i < n; i++) sum += distance_from_origin(kernel_parm, docs[i], origin);
  // The 1 releases the feature vector as well, which belongs to this temporary example alone.
  free_example(origin, 1);
  return sum / n;
}

double length_of_longest_document_vector(doc** docs, int32_t n, kernel_parm* kernel_parm) {
  double longest = 0;
  for (int32_t i = 0; i < n; i++) {
    // This is the length of the mapped vector itself, not its distance from the mapped origin as
    // in estimate_r_delta_average. For an RBF kernel it is 1 for every example.
    const double length = std::sqrt(kernel(kernel_parm, docs[i], docs[i]));
    if (length > longest) longest = length;
  }
  return longest;
}

void svm_learn_optimization(doc** docs, double* rhs, int32_t n, int32_t feature_count,
                            learn_parm* learn_parm, kernel_parm* kernel_parm,
                            kernel_cache* kernel_cache, model* m, double* alphas_io) {
  const double start = get_runtime();
  timing_profile timing{0, 0, 0, 0, 0, 0, 0};
  shrink_state shrink;
  learner_arrays arrays;
  start_learner(n, feature_count, learn_parm, kernel_parm, m, &shrink, &arrays);
  // The default cost has to be settled before set_optimization_targets, which multiplies
  // slack_cost into each example's bound.
  set_default_slack_cost(learn_parm, n, estimate_r_delta_average(docs, n, kernel_parm));
  // With no threshold and eps 0 the target of each constraint is just its rhs. Both settings are
  // written to the caller's learn_parm and remain there afterwards.
  learn_parm->use_threshold = 0;
  learn_parm->tube_epsilon = 0.0;
  set_optimization_targets(docs, rhs, n, learn_parm, arrays);
  if (alphas_io != nullptr) {
    warm_start(docs, n, feature_count, learn_parm, kernel_parm, kernel_cache, m, &arrays,
               alphas_io);
  }
  if (learn_parm->drop_inconsistent != 0) {
    // The option is cleared in the caller's record before either optimiser sees it, and the notice
    // appears at any verbosity.
    learn_parm->drop_inconsistent = 0;
    host::print("'remove inconsistent' not available in this mode. Switching option off!");
  }

  if (verbosity == 1) host::print("Optimizing");
  double max_violation = 0;
  int32_t iterations;
  if (learn_parm->shared_slack == 1) {
    // Here the bound ties together all alphas of a slack set, which the per-example costs of the
    // other branch cannot express, so a separate optimiser is used.
    iterations = optimize_to_convergence_sharedslack(
        docs, arrays.labels, n, feature_count, learn_parm, kernel_parm, kernel_cache, &shrink, m,
        arrays.alphas, arrays.kernel_sum, arrays.rhs, &timing, &max_violation);
  } else {
    iterations = optimize_to_convergence(docs, arrays.labels, n, feature_count, learn_parm,
                                         kernel_parm, kernel_cache, &shrink, m, arrays.inconsistent,
                                         arrays.unlabeled, arrays.alphas, arrays.kernel_sum,
                                         arrays.rhs, &timing, &max_violation, -1, 1);
  }
  if (verbosity >= 1) {
    if (verbosity == 1) host::print("done. (%d iterations)\n", iterations);
    host::print("Optimization finished (maxdiff=%.5f).\n", max_violation);
    print_runtime(get_runtime() - start, &timing);
  }

  // Stays 0 when the run is quiet or the final check is skipped; with shared slacks
  // count_shared_slacks sets it in any case.
  double loss = 0;
  if (verbosity >= 1 && learn_parm->skip_final_check == 0) {
    loss = print_dual_statistics(n, learn_parm, m, arrays);
  }
  int32_t nonzero_sets = 0;
  // Runs even when nothing is printed, because it also sets the model's bounded_sv_count.
  if (learn_parm->shared_slack == 1) {
    nonzero_sets = count_shared_slacks(docs, n, learn_parm, m, arrays, &loss);
  }
  if (verbosity >= 1) {
    print_final_statistics(docs, n, learn_parm, kernel_parm, m, loss, nonzero_sets);
  }

  // The final alphas are copied out while arrays still owns them; free_learner_arrays below ends
  // their life. svm_learn_ranking passes null here, as it reads the result from the model.
  if (alphas_io != nullptr) {
    for (int32_t i = 0; i < n; i++) alphas_io[i] = arrays.alphas[i];
  }
  if (!learn_parm->alpha_file.empty()) {
    write_alphas(learn_parm->alpha_file, arrays.alphas, arrays.labels, n);
  }
  shrink_state_cleanup(&shrink);
  free_learner_arrays(&arrays, learn_parm);
}
