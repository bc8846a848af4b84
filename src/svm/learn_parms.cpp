// Defaults and the consistency check of the learning parameters.
#include "svm/learn_parms.h"

#include <cstring>

#include "host/host_io.h"

// Several values are markers that later code resolves. A slack_cost of 0 makes the learner derive
// C from the data, and a new_vars_per_qp of 0 becomes qp_size_max there. The shrink_after value is
// below the range check_learning_parms accepts, so a caller must choose one before checking.
void set_learning_defaults(learn_parm* learn_parm, kernel_parm* kernel_parm) {
  learn_parm->learner_type = 1;
  learn_parm->slack_cost = 0.0;
  learn_parm->tube_epsilon = 0.1;
  learn_parm->cost_ratio = 1.0;
  learn_parm->positive_fraction = -1.0;
  learn_parm->use_threshold = 1;
  learn_parm->shared_slack = 0;
  learn_parm->qp_size_max = 10;
  learn_parm->new_vars_per_qp = 0;
  learn_parm->cache_megabytes = 40;
  learn_parm->kt_epsilon = 0.001;
  learn_parm->shrink_after = -9999;
  learn_parm->stall_limit = 100000;
  learn_parm->drop_inconsistent = 0;
  learn_parm->skip_final_check = 0;
  learn_parm->leave_one_out = 0;
  learn_parm->loo_rho = 1.0;
  learn_parm->xi_alpha_depth = 0;
  learn_parm->prediction_file = "trans_predictions";
  learn_parm->alpha_file = "";
  learn_parm->bound_epsilon = 1e-15;
  learn_parm->unlabeled_cost_ratio = 1.0;
  learn_parm->unlabeled_bound = 0.00001;

  kernel_parm->kernel_type = LINEAR;
  kernel_parm->poly_degree = 3;
  kernel_parm->rbf_gamma = 1.0;
  kernel_parm->coef_lin = 1.0;
  kernel_parm->coef_const = 1.0;
  std::strcpy(kernel_parm->custom, "empty");
}

// Returns 1 if the parameters can be used and 0 at the first violation, after printing its
// message, so later problems surface only once earlier ones are corrected.
int check_learning_parms(learn_parm* learn_parm, kernel_parm* kernel_parm) {
  // This case is repaired instead of rejected. Because it is tested first, a linear kernel with
  // both skip_final_check and drop_inconsistent set passes, as the conflicting option has just
  // been switched off.
  if (learn_parm->skip_final_check != 0 && kernel_parm->kernel_type == LINEAR) {
    host::print(
        "\nIt does not make sense to skip the final optimality check for linear kernels.\n\n");
    learn_parm->skip_final_check = 0;
  } else if (learn_parm->skip_final_check != 0 && learn_parm->drop_inconsistent != 0) {
    host::print(
        "\nIt is necessary to do the final optimality check when removing inconsistent \n"
        "examples.\n");
    return 0;
  }
  if (learn_parm->qp_size_max < 2) {
    host::print("\nMaximum size of QP-subproblems not in valid range: %d [2..]\n",
                learn_parm->qp_size_max);
    return 0;
  }
  // Equal sizes pass, and they have to: the learners themselves raise new_vars_per_qp to
  // qp_size_max when it is 1 or less.
  if (learn_parm->qp_size_max < learn_parm->new_vars_per_qp) {
    host::print("\nMaximum size of QP-subproblems [%d] must be larger than the number of\n",
                learn_parm->qp_size_max);
    host::print("new variables [%d] entering the working set in each iteration.\n",
                learn_parm->new_vars_per_qp);
    return 0;
  }
  if (learn_parm->shrink_after < 1) {
    host::print("\nMaximum number of iterations for shrinking not in valid range: %d [1,..]\n",
                learn_parm->shrink_after);
    return 0;
  }
  // Zero is let through on purpose, since it requests the default C; only negative values are
  // refused.
  if (learn_parm->slack_cost < 0) {
    host::print("\nThe C parameter must be greater than zero!\n\n");
    return 0;
  }
  // Only the upper end is checked, so the default of -1 passes.
  if (learn_parm->positive_fraction > 1) {
    host::print("\nThe fraction of unlabeled examples to classify as positives must\n");
    host::print("be less than 1.0 !!!\n\n");
    return 0;
  }
  if (learn_parm->cost_ratio <= 0) {
    host::print("\nThe COSTRATIO parameter must be greater than zero!\n\n");
    return 0;
  }
  if (learn_parm->kt_epsilon <= 0) {
    host::print("\nThe epsilon parameter must be greater than zero!\n\n");
    return 0;
  }
  if (learn_parm->loo_rho < 0) {
    host::print(
        "\nThe parameter rho for xi/alpha-estimates and leave-one-out pruning must\n"
        "be greater than zero (typically 1.0 or 2.0, see T. Joachims, Estimating the\n"
        "Generalization Performance of an SVM Efficiently, ICML, 2000.)!\n\n");
    return 0;
  }
  // Both ends of the range are allowed, and 0 selects the conventional estimates.
  if (learn_parm->xi_alpha_depth < 0 || learn_parm->xi_alpha_depth > 100) {
    host::print(
        "\nThe parameter depth for ext. xi/alpha-estimates must be in [0..100] (zero\n"
        "for switching to the conventional xa/estimates described in T. Joachims,\n"
        "Estimating the Generalization Performance of an SVM Efficiently, ICML, 2000.)\n");
    return 0;
  }
  return 1;
}
