# tidy(), augment() and glance() for tidytext, broom and yardstick pipelines.
# They are methods of the generics package's generics, registered (NAMESPACE)
# only once that package is loaded, so corvane does not depend on it.

tidy.corvane <- function(x, matrix = c("beta", "gamma", "eta"), ...) {
  matrix <- choose_one(matrix, c("beta", "gamma", "eta"), "matrix")
  long <- function(m, row_name, col_name, value_name) {
    out <- data.frame(rep(rownames(m), times = ncol(m)), rep(colnames(m), each = nrow(m)),
                      as.vector(m), stringsAsFactors = FALSE)
    names(out) <- c(row_name, col_name, value_name)
    out
  }
  switch(matrix,
    # One row per topic and term, topics numbered as tidytext numbers them.
    beta = {
      out <- long(t(coef(x)), "topic", "term", "beta")
      out$topic <- as.integer(sub("^topic", "", out$topic))
      out
    },
    gamma = {
      codes <- x$codes
      if (is.null(rownames(codes))) rownames(codes) <- as.character(seq_len(nrow(codes)))
      out <- long(codes, "document", "topic", "gamma")
      out$topic <- as.integer(sub("^topic", "", out$topic))
      out
    },
    eta = {
      if (is.null(x$levels)) corvane_stop("the model was trained without labels: it has no classifier weights.")
      out <- long(coef(x, "classifier"), "topic", "class", "weight")
      out$topic <- as.integer(sub("^topic", "", out$topic))
      out
    })
}

augment.corvane <- function(x, newdata, ...) {
  if (missing(newdata)) {
    corvane_stop("newdata is missing: the model does not keep its training documents.")
  }
  if (is.null(x$levels)) {
    codes <- predict(x, newdata, type = "codes", ...)
    return(data.frame(document = rownames(codes) %||% as.character(seq_len(nrow(codes))),
                      codes, row.names = NULL, check.names = FALSE,
                      stringsAsFactors = FALSE))
  }
  scores <- predict(x, newdata, type = "scores", ...)
  best <- if (nrow(scores) > 0L) max.col(scores, ties.method = "first") else integer()
  out <- data.frame(document = rownames(scores) %||% as.character(seq_len(nrow(scores))),
                    .pred_class = factor(x$levels[best], levels = x$levels),
                    stringsAsFactors = FALSE)
  score_columns <- as.data.frame(unname(scores))
  names(score_columns) <- paste0(".score_", x$levels)
  cbind(out, score_columns)
}

glance.corvane <- function(x, ...) {
  sizes <- model_sizes(x$model)
  fit <- x$fit
  data.frame(ntopics = sizes["K"], terms = sizes["V"], documents = sizes["D"],
             classes = if (is.null(x$levels)) 0L else length(x$levels),
             iterations = x$iterations, converged = x$converged,
             objective = if (nrow(x$trace) > 0L) x$trace$objective[nrow(x$trace)] else NA_real_,
             training_accuracy = if (is.null(fit)) NA_real_ else fit$accuracy,
             majority_share = if (is.null(fit)) NA_real_ else fit$majority,
             seconds = x$time)
}
