# What a trained model shows and gives: its accessors, print() and summary(),
# and the lines that say how its training ended and what its classifier is.

topic_names <- function(object) paste0("topic", seq_len(model_sizes(object$model)[["K"]]))

coef.corvane <- function(object, type = c("dictionary", "classifier"), ...) {
  type <- match.arg(type)
  if (type == "dictionary") {
    beta <- model_part(object$model, "beta")
    dimnames(beta) <- list(object$vocab, topic_names(object))
    return(beta)
  }
  eta <- model_eta(object$model)
  dimnames(eta) <- list(topic_names(object),
                        if (is.null(object$levels)) NULL else object$levels)
  eta
}

# Named so as not to meet topicmodels' topics() generic.
document_codes <- function(object, ...) UseMethod("document_codes")

document_codes.corvane <- function(object, ...) object$codes

topics <- function(object, ...) UseMethod("topics")

topics.corvane <- function(object, ...) {
  .Deprecated("document_codes", package = "corvane",
              msg = "topics() is deprecated: use document_codes(), which works beside topicmodels.")
  object$codes
}

print.corvane <- function(x, n_topics = 3L, n_terms = 6L, ...) {
  sizes <- model_sizes(x$model)
  cat(sprintf("corvane model: %d topics over %d terms, %s, %d training documents\n",
              sizes[["K"]], sizes[["V"]],
              if (is.null(x$levels)) "no classes" else
                sprintf("%d class%s", length(x$levels), if (length(x$levels) == 1L) "" else "es"),
              sizes[["D"]]))
  if (!is.null(x$levels)) {
    shown <- utils::head(x$levels, 6L)
    cat("classes: ", paste(shown, collapse = ", "),
        if (length(x$levels) > length(shown)) ", ..." else "", "\n", sep = "")
  }
  cat(closing_line(x), "\n", sep = "")
  if (!is.null(x$levels)) cat(classifier_line(x), "\n", sep = "", solver_line(x), "\n")
  k <- min(n_topics, sizes[["K"]])
  terms <- top_terms(x, n = n_terms, type = "distinctive")
  for (j in seq_len(k)) {
    cat(sprintf("  %s: %s\n", colnames(terms)[j], paste(terms[, j], collapse = " ")))
  }
  if (k > 0L && sizes[["K"]] > k) cat(sprintf("  ... %d more topics\n", sizes[["K"]] - k))
  invisible(x)
}

summary.corvane <- function(object, ...) {
  codes <- object$codes
  small <- codes <= 1e-6
  topic_table <- data.frame(
    topic = topic_names(object),
    zero_codes = if (nrow(codes) > 0L) colMeans(small) else NA_real_,
    mean_code = if (nrow(codes) > 0L) colMeans(codes) else NA_real_,
    top_terms = apply(top_terms(object, n = 4L, type = "distinctive"), 2L, paste, collapse = " "),
    row.names = NULL, stringsAsFactors = FALSE)
  structure(list(model = object, topics = topic_table,
                 trace = utils::tail(object$trace, 3L)),
            class = "summary.corvane")
}

print.summary.corvane <- function(x, ...) {
  print(x$model, n_topics = 0L)
  shown <- c("lambda", "rho", "supervised", "initial_c", "delta_ell", "em_max_iter", "init")
  values <- vapply(x$model$settings[shown], format, character(1))
  if (identical(x$model$settings$delta_ell_rule, "auto")) {
    values[["delta_ell"]] <- paste(values[["delta_ell"]], "(auto)")
  }
  cat("settings: ", paste(sprintf("%s = %s", shown, values), collapse = ", "), "\n", sep = "")
  cat("topics (zero_codes: share of training documents whose code is 0):\n")
  topics <- x$topics
  topics$zero_codes <- sprintf("%.2f", topics$zero_codes)
  topics$mean_code <- sprintf("%.3g", topics$mean_code)
  print(topics, row.names = FALSE, right = FALSE)
  cat("last iterations of the trace:\n")
  print(x$trace, row.names = FALSE, digits = 6L)
  invisible(x)
}

closing_line <- function(object) {
  s <- object$settings
  last <- stop_change_of(object)
  change <- stop_test_words(s)
  switch(object$status,
    converged = sprintf("converged after %d iterations (%s %.3g <= %g) in %.1f s",
                        object$iterations, change, last, s$em_convergence, object$time),
    "iteration cap" = sprintf(paste0("stopped at the iteration cap after %d iterations ",
                                     "(em_max_iter = %d; %s %s > %g) in %.1f s"),
                              object$iterations, s$em_max_iter, change,
                              if (is.na(last)) "not yet measured" else sprintf("%.3g", last),
                              s$em_convergence, object$time),
    sprintf("stopped after %d iterations: the objective is not a number", object$iterations))
}

# What the stop test measured last; models of older builds kept only the trace.
stop_change_of <- function(object) {
  if (!is.null(object$stop_change)) return(object$stop_change)
  object$trace$change[nrow(object$trace)]
}

stop_test_words <- function(settings) {
  window <- settings$em_window %||% 1L
  if (window > 1L) sprintf("fall of the mean objective over %d iterations", window) else
    "relative change"
}

# Which codes the classifier learnt from, and how well it fits the training
# documents as prediction codes them.
classifier_line <- function(object) {
  source <- switch(object$settings$classifier %||% "training",
                   prediction = "the training documents coded as prediction codes them",
                   "the training codes (coded with their labels)")
  fit <- object$fit
  if (is.null(fit)) return(sprintf("classifier: trained on %s", source))
  sprintf("classifier: trained on %s; training accuracy %.3f (largest class %.3f)", source,
          fit$accuracy, fit$majority)
}

# The learner and how it solves its quadratic programs.
solver_line <- function(object) {
  type <- object$settings$svm_alg_type %||% 2L
  if (type == 0L) {
    return("solver: n-slack structural SVM, working sets by the SVM core's decomposition")
  }
  sprintf("solver: 1-slack structural SVM%s, each working set solved exactly (dense active set)",
          if (type == 3L) " from the last weights" else "")
}
