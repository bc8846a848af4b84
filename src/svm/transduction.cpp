// The transductive steps of the classification learner: labelling the
// unlabelled examples once the labelled problem has converged, then raising
// their influence cycle by cycle; the quality figures and the prediction file.
//
// Invariant kept: a label or bound change never makes the current alphas
// infeasible (bounds only grow after the first cycle, and labels change only
// while the unlabelled alphas are still 0), so kernel_sum stays exact.
#include <algorithm>
#include <cmath>

#include "host/file.h"
#include "host/host_io.h"
#include "svm/learners.h"
#include "svm/text_file.h"

namespace {

// Guards the divisions of the printed figures: an empty group reports 0 instead of dividing by
// zero.
double ratio(double part, double whole) {
  return whole > 0 ? part / whole : 0.0;
}

// Writes the upper bounds of the unlabelled examples straight into example_cost and leaves the
// labelled ones alone. It depends on the current labels, so it must run after they are assigned.
// With slack_cost 2, unlabeled_bound 0.5 and ratio 3, a positive example gets 3 and a negative one
// 1.
void set_unlabeled_costs(int32_t* labels, int32_t* unlabeled, int32_t n, learn_parm* learn_parm) {
  const double cost = learn_parm->slack_cost * learn_parm->unlabeled_bound;
  for (int32_t i = 0; i < n; i++) {
    if (unlabeled[i] == 0) continue;
    learn_parm->example_cost[i] = labels[i] > 0 ? cost * learn_parm->unlabeled_cost_ratio : cost;
  }
}

}  // namespace

// Cycle 0 labels the unlabelled examples from the current model and sets their first bounds; later
// cycles only raise those bounds. A result of 1 means that bounds changed and training has to run
// again, 0 that nothing is left to do.
int32_t incorporate_unlabeled_examples(model* model, int32_t* labels, int32_t* inconsistent,
                                       int32_t* unlabeled, double* alphas, double* kernel_sum,
                                       int32_t n, learn_parm* learn_parm, int32_t cycle) {
  (void)inconsistent;
  (void)alphas;
  if (cycle == 0) {
    int32_t original_positive = 0;
    int32_t original_negative = 0;
    // Holds the indices of the unlabelled examples; n entries are enough even when none is
    // labelled.
    auto* pending = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * (n > 0 ? n : 0)));
    int32_t h = 0;
    for (int32_t i = 0; i < n; i++) {
      if (unlabeled[i] != 0) {
        pending[h++] = i;
      } else if (labels[i] > 0) {
        original_positive++;
      } else if (labels[i] < 0) {
        original_negative++;
      }
    }
    // Nothing labelled: fraction 0 rather than 0/0.
    double fraction = learn_parm->positive_fraction;
    // A negative positive_fraction asks for the share found among the labelled examples: 3
    // positive and 9 negative ones give 0.25.
    if (fraction < 0) fraction = ratio(original_positive, original_positive + original_negative);
    learn_parm->cost_ratio = 1.0;
    // Weighs the two classes equally in total. At fraction 0.25 the ratio is 3, so among 8 new
    // labels 2 positives at three times the cost balance 6 negatives. A fraction of 0 falls back
    // to 1 to avoid the division.
    learn_parm->unlabeled_cost_ratio = fraction > 0 ? (1.0 - fraction) / fraction : 1.0;

    // Rounds to the nearest count with halves upward: 10 examples at 0.25 give 2.5 and so 3
    // positives.
    const int32_t positives = static_cast<int32_t>(std::floor(h * fraction + 0.5));
    // Puts the largest decision values first, so the examples the model places furthest on the
    // positive side get the positive labels. The stable sort keeps equal values in index order,
    // which makes the labelling repeatable.
    std::stable_sort(pending, pending + h, [&](int32_t a, int32_t b) {
      return kernel_sum[a] - model->b > kernel_sum[b] - model->b;
    });
    for (int32_t k = 0; k < h; k++) labels[pending[k]] = k < positives ? 1 : -1;
    my_free(pending);
    set_unlabeled_costs(labels, unlabeled, n, learn_parm);

    if (verbosity >= 2) {
      host::print("POS=%d, ORGPOS=%d, ORGNEG=%d\n", positives, original_positive,
                  original_negative);
      host::print("POS=%d, NEWPOS=%d, NEWNEG=%d\n", positives, positives, h - positives);
      host::print("pos ratio = %f (%f).\n",
                  ratio(original_positive + positives, original_positive + original_negative + h),
                  fraction);
    }
    if (verbosity >= 1) {
      host::print("Classifying unlabeled data as %d POS / %d NEG.\n", positives, h - positives);
      host::print("Retraining.");
    }
    return 1;
  }

  // Later cycles double the bound of the unlabelled examples until it reaches
  // that of the labelled ones.
  if (learn_parm->unlabeled_bound < 1.0) {
    // The cap keeps the last doubling from overshooting: 0.3 becomes 0.6, then 1.0 rather than
    // 1.2.
    learn_parm->unlabeled_bound = std::min(1.0, 2.0 * learn_parm->unlabeled_bound);
    set_unlabeled_costs(labels, unlabeled, n, learn_parm);
    if (verbosity >= 1) {
      host::print("Increasing influence of unlabeled examples to %f%% .",
                  learn_parm->unlabeled_bound * 100.0);
    }
    return 1;
  }
  if (verbosity >= 1) host::print("Number of switches: %d\n", 0);
  return 0;
}

// Gathers per-class counts of examples whose criterion reaches 1, separately for labelled and
// unlabelled ones, and prints them as fractions. It reads the labels as they now stand, so the
// unlabelled examples count under the class assigned to them; those with label 0 are left out.
void estimate_transduction_quality(model* model, int32_t* labels, int32_t* unlabeled, int32_t n,
                                   doc** docs, double* kernel_sum, double* alphas,
                                   learn_parm* learn_parm, kernel_parm* kernel_parm) {
  const double r = estimate_r_delta(docs, n, kernel_parm);
  const double r_delta_sq = r * r;
  double count[2][2] = {{0, 0}, {0, 0}};     // [unlabelled][positive]: examples
  double critical[2][2] = {{0, 0}, {0, 0}};  // ... with xacrit >= 1
  double critical_sum[2] = {0, 0};
  double xi_sum = 0;
  double alpha_sum = 0;
  for (int32_t i = 0; i < n; i++) {
    if (labels[i] == 0) continue;
    // The shortfall from a margin of 1: a positive example with decision value 0.4 has xi 0.6, and
    // one at 1.5 has 0.
    const double xi = std::max(0.0, 1.0 - (kernel_sum[i] - model->b) * labels[i]);
    // With loo_rho 1, alpha 0.5, r_delta_sq 2 and xi 0.2 the criterion is 1.2, so the example
    // counts as critical.
    const double criterion = learn_parm->loo_rho * alphas[i] * r_delta_sq + xi;
    const int u = unlabeled[i] != 0;
    const int p = labels[i] > 0;
    count[u][p]++;
    if (criterion >= 1) critical[u][p]++;
    critical_sum[u] += criterion;
    xi_sum += xi;
    alpha_sum += alphas[i];
  }
  const double labeled = count[0][0] + count[0][1];
  const double unlabeled_count = count[1][0] + count[1][1];
  const double labeled_critical = critical[0][0] + critical[0][1];
  const double unlabeled_critical = critical[1][0] + critical[1][1];
  if (verbosity < 1) return;
  // The default figure is the error of always choosing the larger labelled class: 10 positive and
  // 30 negative examples give 0.25.
  host::print("xacrit>=1: labeledpos=%.5f labeledneg=%.5f default=%.5f\n",
              ratio(critical[0][1], count[0][1]), ratio(critical[0][0], count[0][0]),
              ratio(std::min(count[0][0], count[0][1]), labeled));
  host::print("xacrit>=1: unlabelpos=%.5f unlabelneg=%.5f\n", ratio(critical[1][1], count[1][1]),
              ratio(critical[1][0], count[1][0]));
  host::print("xacrit>=1: labeled=%.5f unlabled=%.5f all=%.5f\n", ratio(labeled_critical, labeled),
              ratio(unlabeled_critical, unlabeled_count),
              ratio(labeled_critical + unlabeled_critical, labeled + unlabeled_count));
  host::print("xacritsum: labeled=%.5f unlabled=%.5f all=%.5f\n", ratio(critical_sum[0], labeled),
              ratio(critical_sum[1], unlabeled_count),
              ratio(critical_sum[0] + critical_sum[1], labeled + unlabeled_count));
  host::print("r_delta_sq=%.5f xisum=%.5f asum=%.5f\n", r_delta_sq, xi_sum, alpha_sum);
}

// Writes one line per unlabelled example in index order, skipping labelled ones, so line numbers
// do not match example numbers. The class with the higher score comes first on its line.
void write_prediction(const std::string& path, model* model, double* kernel_sum, double* alphas,
                      int32_t* unlabeled, int32_t* labels, int32_t n, learn_parm* learn_parm) {
  if (verbosity >= 1) host::print("Writing prediction file...");
  File output = open_file(path, "w", "predfile could not be opened");
  // Starting at bound_epsilon costs nothing, as only alphas above it are divided by largest; none
  // of them can then exceed it.
  double largest = learn_parm->bound_epsilon;
  for (int32_t i = 0; i < n; i++) {
    if (unlabeled[i] != 0 && alphas[i] > largest) largest = alphas[i];
  }
  for (int32_t i = 0; i < n; i++) {
    if (unlabeled[i] == 0) continue;
    double s;
    if (alphas[i] > learn_parm->bound_epsilon) {
      // Support vectors get a score from their label and alpha instead of the decision value. A
      // larger alpha means less confidence: at label +1 and kt_epsilon 0.001, the largest alpha
      // scores 0.499 and a tenth of it 0.949.
      s = labels[i] * (1 - learn_parm->kt_epsilon - alphas[i] / (2 * largest));
    } else {
      s = kernel_sum[i] - model->b;
    }
    if (s > 0) {
      std::fprintf(output.get(), "%.8g:+1 %.8g:-1\n", s, -s);
    } else {
      std::fprintf(output.get(), "%.8g:-1 %.8g:+1\n", -s, s);
    }
  }
  output.reset();
  if (verbosity >= 1) host::print("done\n");
}
