// The two-class classification learner (see learners.h): the classic SVM
// dual (eps = -1, every rhs 0) over the labelled examples, transduction over
// the unlabelled ones, and the leave-one-out and xi/alpha estimates.
#include <cmath>
#include <cstring>

#include "host/host_io.h"
#include "svm/decomposition.h"
#include "svm/kernel.h"
#include "svm/learn_optimization.h"
#include "svm/learner_common.h"
#include "svm/learners.h"
#include "svm/model_files.h"
#include "svm/shrinking.h"

namespace {

// The margin is y_i * (kernel_sum_i - b), and the slack is how far it falls short of 1. With
// kernel_sum 0.7, b 0.2 and label +1 the margin is 0.5 and the slack 0.5. A slack above 1 means
// the example lies on the wrong side, which leave_one_out relies on. A label of 0 gives margin 0
// and so slack 1.
double slack_of(const learner_arrays& arrays, model* m, int32_t i) {
  const double dist = (arrays.kernel_sum[i] - m->b) * arrays.labels[i];
  return dist < 1 ? 1 - dist : 0.0;
}

// Filled once by set_classification_targets. The unlabelled count decides whether the run is
// transductive, and the positive count is the base of the leave-one-out recall and precision.
struct example_counts {
  int32_t positive = 0;
  int32_t negative = 0;
  int32_t unlabeled = 0;
};

// What leave-one-out counted.
struct loo_tally {
  // leave_one_out raises errors together with exactly one of the two class counters, so errors is
  // always their sum. Only examples that needed a real retraining add to retrained.
  int32_t errors = 0;
  int32_t positive_errors = 0;
  int32_t negative_errors = 0;
  int32_t retrained = 0;
};

// The model's leave-one-out figures from the tally; a figure without examples
// to count over stays at -1.
void set_loo_estimates(model* m, const loo_tally& t, int32_t n, const example_counts& counts,
                       const learn_parm* learn_parm, double start) {
  // Recall is taken over the positives alone. With 50 examples, 10 of them positive, 2 positive
  // errors and 3 negative errors, the error is 10% and the recall 80%.
  const int32_t positives = counts.positive;
  if (n > 0) m->loo_error = t.errors * 100.0 / n;
  if (positives > 0) {
    m->loo_recall = (1.0 - static_cast<double>(t.positive_errors) / positives) * 100.0;
  }
  // Examples predicted positive are the positives still recognised plus the negatives mistaken for
  // positives: 10 - 2 + 3 = 11 in the same case, so the precision is 8 / 11 = 72.73%. The sum can
  // be 0 when every positive is missed and no negative is wrong, hence the guard before the
  // division.
  const int32_t predicted = positives - t.positive_errors + t.negative_errors;
  if (predicted > 0) m->loo_precision = (positives - t.positive_errors) * 100.0 / predicted;
  if (verbosity >= 1) {
    host::print("Leave-one-out estimate of the error: error=%.2f%%\n", m->loo_error);
    host::print("Leave-one-out estimate of the recall: recall=%.2f%%\n", m->loo_recall);
    host::print("Leave-one-out estimate of the precision: precision=%.2f%%\n", m->loo_precision);
    host::print("Actual leave-one-outs computed:  %d (rho=%.2f)\n", t.retrained,
                learn_parm->loo_rho);
    host::print("Runtime for leave-one-out in cpu-seconds: %.2f\n",
                (get_runtime() - start) / 100.0);
  }
}

// Leave-one-out by retraining without each example that the xi/alpha
// criterion cannot decide; leaves the full solution in place at the end.
void leave_one_out(doc** docs, int32_t n, int32_t feature_count, learn_parm* learn_parm,
                   kernel_parm* kernel_parm, kernel_cache* cache, shrink_state* shrink, model* m,
                   learner_arrays& arrays, timing_profile* timing, double r_delta,
                   const example_counts& counts) {
  const double start = get_runtime();
  // The slacks and alphas of the full solution are copied first, because each retraining
  // overwrites arrays and m. The criterion below has to judge every example against the full
  // solution, not against the one left by the last held-out run.
  auto* xi = static_cast<double*>(my_malloc(sizeof(double) * (n > 0 ? n : 0)));
  auto* alphas_full = static_cast<double*>(my_malloc(sizeof(double) * (n > 0 ? n : 0)));
  for (int32_t i = 0; i < n; i++) {
    xi[i] = slack_of(arrays, m, i);
    alphas_full[i] = arrays.alphas[i];
  }
  if (verbosity >= 1) host::print("Computing leave-one-out");
  loo_tally tally;
  double max_violation = 0;
  for (int32_t i = 0; i < n; i++) {
    bool error;
    // An example passes without retraining when its alpha and slack are small enough. With loo_rho
    // 1, alpha 0.2, r_delta 1 and slack 0.3 the sum is 0.5, so it counts as correct. An example
    // with alpha 0 and slack 0 passes whatever the radius is.
    if (learn_parm->loo_rho * alphas_full[i] * r_delta * r_delta + xi[i] < 1) {
      error = false;
      if (verbosity == 1) host::print("+");
    } else if (xi[i] > 1) {
      // A slack above 1 means that even the model trained with this example gets it wrong, so it
      // is counted as an error without retraining.
      error = true;
      if (verbosity == 1) host::print("-");
    } else {
      // The cost is the upper bound of the example's alpha, so setting it to 0 leaves 0 as the
      // only feasible alpha and takes the example out of the solution. The old value is kept for
      // restoring.
      const double cost = learn_parm->example_cost[i];
      learn_parm->example_cost[i] = 0;
      // Earlier shrinking may have marked the example inactive. It is made active again so that
      // its alpha can be changed in this run.
      shrink->active[i] = 1;
      if (verbosity >= 2) host::print("\nLeave-One-Out test on example %d\n", i);
      if (verbosity >= 1) host::print("(?[%d]", i);
      // The run starts from the arrays as the previous solution left them, with i named as the
      // held-out example.
      optimize_to_convergence(docs, arrays.labels, n, feature_count, learn_parm, kernel_parm, cache,
                              shrink, m, arrays.inconsistent, arrays.unlabeled, arrays.alphas,
                              arrays.kernel_sum, arrays.rhs, timing, &max_violation, i,
                              OPTIMIZE_HELDOUT);
      // The example is judged by the model trained without it. A value exactly on the boundary
      // counts as an error.
      error = (arrays.kernel_sum[i] - m->b) * arrays.labels[i] <= 0;
      if (verbosity >= 1) host::print(error ? "-)" : "+)");
      // Without this the example would stay excluded from all later held-out runs and from the
      // final retraining.
      learn_parm->example_cost[i] = cost;
      tally.retrained++;
    }
    if (error) {
      tally.errors++;
      (arrays.labels[i] > 0 ? tally.positive_errors : tally.negative_errors)++;
    }
  }
  if (verbosity >= 1) host::print("\nRetrain on full problem");
  // By now every cost is restored, and -1 holds no example out. The run is needed because
  // svm_learn_classification hands out the alphas after this function returns, and they must
  // belong to the full problem.
  optimize_to_convergence(docs, arrays.labels, n, feature_count, learn_parm, kernel_parm, cache,
                          shrink, m, arrays.inconsistent, arrays.unlabeled, arrays.alphas,
                          arrays.kernel_sum, arrays.rhs, timing, &max_violation, -1, 1);
  if (verbosity >= 1) host::print("done.\n");
  set_loo_estimates(m, tally, n, counts, learn_parm, start);
  my_free(xi);
  my_free(alphas_full);
}

// Labels, rhs and per-example costs from the class values (0: unlabelled).
example_counts set_classification_targets(doc** docs, const double* class_values, int32_t n,
                                          learn_parm* learn_parm, learner_arrays& arrays) {
  example_counts counts;
  // The slack cost must already have its final value here, so set_default_slack_cost has to run
  // first.
  const double cost = learn_parm->slack_cost;
  for (int32_t i = 0; i < n; i++) {
    docs[i]->doc_index = i;
    arrays.rhs[i] = 0;
    // Only the sign of the class value matters: 0.5 and 3 both become label +1.
    if (class_values[i] > 0) {
      arrays.labels[i] = 1;
      // The cost ratio weights the positives only. With slack_cost 2, cost_ratio 3 and cost_factor
      // 0.5 a positive example costs 3 and a negative one 1.
      learn_parm->example_cost[i] = cost * learn_parm->cost_ratio * docs[i]->cost_factor;
      counts.positive++;
    } else if (class_values[i] < 0) {
      arrays.labels[i] = -1;
      learn_parm->example_cost[i] = cost * docs[i]->cost_factor;
      counts.negative++;
    } else {
      // An unlabelled example starts with label 0 and cost 0, and the flag tells the optimiser and
      // the transduction estimate which examples these are.
      arrays.labels[i] = 0;
      arrays.unlabeled[i] = 1;
      learn_parm->example_cost[i] = 0;
      counts.unlabeled++;
    }
  }
  if (verbosity >= 2) {
    host::print("%d positive, %d negative, and %d unlabeled examples.\n", counts.positive,
                counts.negative, counts.unlabeled);
  }
  return counts;
}

// Transduction works without shrinking and leave-one-out; leave-one-out needs
// every example kept and two examples of each class.
void settle_learner_options(learn_parm* learn_parm, const example_counts& counts) {
  // The options are changed in the caller's learn_parm and stay changed after training. This has
  // to happen before the optimiser runs, as it is handed the same record. Once one test has
  // cleared leave_one_out the later tests no longer apply, so at most one of the leave-one-out
  // messages is printed.
  if (counts.unlabeled > 0) {
    learn_parm->shrink_after = 99999999;
    if (verbosity >= 1) {
      host::print(
          "\nDeactivating Shrinking due to an incompatibility with the transductive \n"
          "learner in the current version.\n\n");
    }
    if (learn_parm->leave_one_out != 0) {
      learn_parm->leave_one_out = 0;
      if (verbosity >= 1) {
        host::print("\nCannot compute leave-one-out estimates for transductive learner.\n\n");
      }
    }
  }
  if (learn_parm->drop_inconsistent != 0 && learn_parm->leave_one_out != 0) {
    learn_parm->leave_one_out = 0;
    host::print(
        "\nCannot compute leave-one-out estimates when removing inconsistent examples.\n\n");
  }
  // Holding out the only example of a class would leave a training set without that class.
  if (learn_parm->leave_one_out != 0 && (counts.positive == 1 || counts.negative == 1)) {
    learn_parm->leave_one_out = 0;
    host::print("\nCannot compute leave-one-out with only one example in one class.\n\n");
  }
}

void print_optimization_result(int32_t n, learn_parm* learn_parm, model* m,
                               const learner_arrays& arrays, int32_t iterations,
                               double max_violation, double start, timing_profile* timing) {
  if (verbosity == 1) host::print("done. (%d iterations)\n", iterations);
  int32_t misclassified = 0;
  for (int32_t i = 0; i < n; i++) {
    // Uses the same boundary rule as leave-one-out: a value of exactly 0 is counted as
    // misclassified, and so is any example whose label is 0.
    if ((arrays.kernel_sum[i] - m->b) * arrays.labels[i] <= 0) misclassified++;
  }
  host::print("Optimization finished (%d misclassified, maxdiff=%.5f).\n", misclassified,
              max_violation);
  print_runtime(get_runtime() - start, timing);
  if (learn_parm->drop_inconsistent != 0) {
    int32_t inconsistent = 0;
    for (int32_t i = 0; i < n; i++) inconsistent += arrays.inconsistent[i] != 0;
    // Support vectors are stored from position 1, so sv_count is one more than their number.
    host::print("Number of SV: %d (plus %d inconsistent examples)\n", m->sv_count - 1,
                inconsistent);
  } else {
    host::print("Number of SV: %d (including %d at upper bound)\n", m->sv_count - 1,
                count_bounded_support_vectors(m, learn_parm));
  }
}

// The duality gap, the dual objective, the loss and the norms of the solution.
void print_solution_statistics(doc** docs, int32_t n, learn_parm* learn_parm,
                               kernel_parm* kernel_parm, model* m, const learner_arrays& arrays) {
  double loss = 0;
  double squared_norm = 0;
  double alpha_sum = 0;
  double weighted_slack = 0;
  for (int32_t i = 0; i < n; i++) {
    const double xi = slack_of(arrays, m, i);
    // Slacks within the optimiser's tolerance are left out of the reported loss, but the weighted
    // sum for the duality gap takes all of them.
    if (xi > learn_parm->kt_epsilon) loss += xi;
    weighted_slack += xi * learn_parm->example_cost[i];
    // Since kernel_sum_i is w x_i before the threshold, summing alpha_i * y_i * kernel_sum_i gives
    // |w|^2 without any further kernel evaluation.
    squared_norm += arrays.alphas[i] * arrays.labels[i] * arrays.kernel_sum[i];
    alpha_sum += arrays.alphas[i];
  }
  // The gap printed next is the primal value, weighted slack plus half of |w|^2, less this dual.
  // With an alpha sum of 3, |w|^2 of 2 and weighted slack 1.25 the dual is 2, the primal 2.25 and
  // the gap 0.25.
  const double dual = alpha_sum - 0.5 * squared_norm;
  host::print("Upper bound on duality gap: gap=%.5f\n", weighted_slack + 0.5 * squared_norm - dual);
  host::print("Dual objective value: dval=%.5f\n", dual);
  host::print("L1 loss: loss=%.5f\n", loss);
  host::print("Norm of weight vector: |w|=%.5f\n", std::sqrt(squared_norm));
  host::print("Norm of longest example vector: |x|=%.5f\n",
              length_of_longest_document_vector(docs, n, kernel_parm));
  host::print("Estimated VCdim of classifier: VCdim<=%.5f\n",
              estimate_margin_vcdim(m, std::sqrt(squared_norm), -1));
}

// The three figures go straight into the model, so they are computed at any verbosity; only the
// printing depends on it. The error is reported as an upper bound, recall and precision as lower
// bounds.
void xi_alpha_estimates(doc** docs, int32_t n, learn_parm* learn_parm, kernel_parm* kernel_parm,
                        model* m, const learner_arrays& arrays) {
  const double xa_start = get_runtime();
  if (verbosity >= 1) host::print("Computing XiAlpha-estimates...");
  compute_xa_estimates(m, arrays.labels, n, docs, arrays.kernel_sum, arrays.alphas, learn_parm,
                       kernel_parm, &m->xa_error, &m->xa_recall, &m->xa_precision);
  if (verbosity >= 1) {
    host::print("done\n");
    host::print("Runtime for XiAlpha-estimates in cpu-seconds: %.2f\n",
                (get_runtime() - xa_start) / 100.0);
    host::print("XiAlpha-estimate of the error: error<=%.2f%% (rho=%.2f,depth=%d)\n", m->xa_error,
                learn_parm->loo_rho, learn_parm->xi_alpha_depth);
    host::print("XiAlpha-estimate of the recall: recall=>%.2f%% (rho=%.2f,depth=%d)\n",
                m->xa_recall, learn_parm->loo_rho, learn_parm->xi_alpha_depth);
    host::print("XiAlpha-estimate of the precision: precision=>%.2f%% (rho=%.2f,depth=%d)\n",
                m->xa_precision, learn_parm->loo_rho, learn_parm->xi_alpha_depth);
  }
}

// After the optimisation, unless the final check was skipped: the statistics
// and the estimates of the model's quality.
void final_estimates(doc** docs, int32_t n, learn_parm* learn_parm, kernel_parm* kernel_parm,
                     model* m, const learner_arrays& arrays, bool transductive) {
  if (verbosity >= 1) print_solution_statistics(docs, n, learn_parm, kernel_parm, m, arrays);
  // When inconsistent examples are dropped neither estimate runs, and the model's quality figures
  // keep the values they had.
  if (learn_parm->drop_inconsistent == 0) {
    if (transductive) {
      estimate_transduction_quality(m, arrays.labels, arrays.unlabeled, n, docs, arrays.kernel_sum,
                                    arrays.alphas, learn_parm, kernel_parm);
    } else {
      xi_alpha_estimates(docs, n, learn_parm, kernel_parm, m, arrays);
    }
  }
}

}  // namespace

void svm_learn_classification(doc** docs, double* class_values, int32_t n, int32_t feature_count,
                              learn_parm* learn_parm, kernel_parm* kernel_parm,
                              kernel_cache* kernel_cache, model* m, double* alphas_io) {
  const double start = get_runtime();
  timing_profile timing{0, 0, 0, 0, 0, 0, 0};
  shrink_state shrink;
  learner_arrays arrays;
  // Must come first, since the targets, the warm start and the optimiser all work on the arrays
  // set up here.
  start_learner(n, feature_count, learn_parm, kernel_parm, m, &shrink, &arrays);

  // r_delta is used only by the leave-one-out criterion, while the average radius serves only to
  // choose a default slack cost.
  const double r_delta = estimate_r_delta(docs, n, kernel_parm);
  const double r_average = estimate_r_delta_average(docs, n, kernel_parm);
  set_default_slack_cost(learn_parm, n, r_average);
  // The target of a variable is label * rhs - eps. With rhs 0 and eps -1 it is 1 for both classes,
  // which is the required margin.
  learn_parm->tube_epsilon = -1.0;
  const example_counts counts =
      set_classification_targets(docs, class_values, n, learn_parm, arrays);
  // Placed after the targets, so that the labels and costs are already in arrays and learn_parm
  // when the starting alphas are taken over.
  if (alphas_io != nullptr) {
    warm_start(docs, n, feature_count, learn_parm, kernel_parm, kernel_cache, m, &arrays,
               alphas_io);
  }
  settle_learner_options(learn_parm, counts);

  if (verbosity == 1) host::print("Optimizing");
  double max_violation = 0;
  const int32_t iterations = optimize_to_convergence(
      docs, arrays.labels, n, feature_count, learn_parm, kernel_parm, kernel_cache, &shrink, m,
      arrays.inconsistent, arrays.unlabeled, arrays.alphas, arrays.kernel_sum, arrays.rhs, &timing,
      &max_violation, -1, 1);
  if (verbosity >= 1) {
    print_optimization_result(n, learn_parm, m, arrays, iterations, max_violation, start, &timing);
  }
  if (learn_parm->skip_final_check == 0) {
    final_estimates(docs, n, learn_parm, kernel_parm, m, arrays, counts.unlabeled > 0);
  }
  // Printed before leave-one-out, so the evaluations of its retrainings are not included.
  if (verbosity >= 1) host::print("Number of kernel evaluations: %d\n", kernel_cache_statistic);

  // Runs after the final estimates and before the alphas are handed out, so the alphas written
  // below come from its last, full retraining.
  if (learn_parm->leave_one_out != 0) {
    leave_one_out(docs, n, feature_count, learn_parm, kernel_parm, kernel_cache, &shrink, m, arrays,
                  &timing, r_delta, counts);
  }
  // The copy and the alpha file must both be done before free_learner_arrays releases the alphas.
  // The caller's array needs room for n values.
  if (alphas_io != nullptr) {
    for (int32_t i = 0; i < n; i++) alphas_io[i] = arrays.alphas[i];
  }
  if (!learn_parm->alpha_file.empty()) {
    write_alphas(learn_parm->alpha_file, arrays.alphas, arrays.labels, n);
  }
  shrink_state_cleanup(&shrink);
  free_learner_arrays(&arrays, learn_parm);
}
