# What the classifier of a model is trained on and how well it fits: the
# training documents coded as prediction codes new documents, the classifier
# retrained on those codes, and the fit figures print() and the warnings use.

# Codes and class scores of documents (2-row matrices, ids from 0) under the
# model list, coded without labels with the given passes and stop test. The
# native call makes its scratch directory in model_dir: R's session directory
# is made again if something has removed it.
code_documents <- function(model_list, documents, settings, passes, convergence,
                           model_dir = tempdir(check = TRUE)) {
  sizes <- model_sizes(model_list)
  settings[c("ntopics", "class_num", "supervised", "primal_svm", "var_max_iter", "convergence")] <-
    list(sizes[["K"]], sizes[["L"]], FALSE, TRUE, as.integer(passes - 1L), convergence)
  call_native(C_corvaneTestCodes,
              c(list(model_list, documents, NULL), native_settings(settings), list(model_dir)),
              model_dir)
}

# The model list with its classifier retrained on `codes` (n x K) and the
# labels (ids from 0): weights, threshold and objective replaced. The 1-slack
# learner trains from zero here (type 3 is type 2 from a start).
retrain_classifier <- function(model_list, codes, ids, settings) {
  type <- if (settings$svm_alg_type == 0L) 0L else 2L
  fit <- call_native(C_corvaneClassifier,
                     list(unname(codes), ids, model_sizes(model_list)[["L"]], settings$initial_c,
                          settings$delta_ell, settings$classifier_epsilon, type))
  with_classifier(model_list, fit$eta, fit$offset, fit$objective)
}

# Scores of codes (n x K) under the model list's classifier, as the native
# scoring computes them: sum_k eta[j, k] theta_k - offset.
class_scores <- function(model_list, codes) {
  codes %*% model_eta(model_list) - model_constant(model_list, "eta_offset")
}

# Accuracy of the classifier on the training documents as prediction codes
# them, the share of the largest class, and the share of the class predicted
# most often.
training_fit <- function(scores, ids, n_levels) {
  fit_of_predictions(max.col(scores, ties.method = "first") - 1L, ids, n_levels)
}

# The same from each document's predicted class (from 0).
fit_of_predictions <- function(predicted, ids, n_levels) {
  if (length(ids) == 0L) return(NULL)
  counts <- tabulate(predicted + 1L, nbins = n_levels)
  list(accuracy = mean(predicted == ids),
       majority = max(tabulate(ids + 1L, nbins = n_levels)) / length(ids),
       largest_predicted = max(counts) / length(ids),
       largest_class = which.max(counts))
}

# Warnings a user needs when the model has not learnt what it should.
# How far above em_convergence the stop test must still be at the cap to warn.
cap_warning_factor <- 10

warn_on_failure <- function(object) {
  fit <- object$fit
  if (!is.null(fit) && length(object$levels) > 1L && fit$largest_predicted >= 0.95) {
    corvane_warning(sprintf(paste0(
              "the classifier gives class \"%s\" to %.0f%% of the training documents ",
              "(training accuracy %.3f, largest class %.3f): try a smaller delta_ell, a larger ",
              "initial_c, or more topics."),
              object$levels[fit$largest_class], 100 * fit$largest_predicted, fit$accuracy,
              fit$majority))
  }
  if (identical(object$status, "objective not a number")) {
    corvane_warning(sprintf(paste0("training ended on an objective that is not a number (after %d ",
                                   "iterations): the model's codes and dictionary cannot be trusted."),
                            object$iterations))
  }
  # A stop test switched off (em_convergence <= 0) asked for every iteration. The
  # test's own value at the cap says whether more iterations would still move
  # the model: within a few times the threshold they would not, materially.
  s <- object$settings
  last <- stop_change_of(object)
  if (identical(object$status, "iteration cap") && s$em_convergence > 0 && is.finite(last) &&
      last > cap_warning_factor * s$em_convergence) {
    corvane_warning(sprintf(paste0(
              "training stopped at the iteration cap (em_max_iter = %d) with the objective still ",
              "moving: its %s is %.3g, %.0f times em_convergence = %g; a larger em_max_iter lets ",
              "it settle."),
              s$em_max_iter, stop_test_words(s), last, last / s$em_convergence, s$em_convergence))
  }
  invisible(object)
}
