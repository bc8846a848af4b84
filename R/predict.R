# predict() for corvane models: new documents aligned to the model's
# vocabulary by name, coded as the model codes them, and scored or classified.

predict.corvane <- function(object, newdata, type = c("class", "scores", "codes"),
                            vocab = NULL, stopwords = object$settings$stopwords,
                            passes = prediction_setting(object, "predict_passes"),
                            convergence = prediction_setting(object, "predict_convergence"),
                            model_dir = tempdir(), scale = c("raw", "proportions"),
                            sparse = FALSE, ..., cluster = NULL) {
  # Through the generic, a misspelt or foreign setting would vanish in `...`.
  if (...length() > 0L) {
    given <- names(match.call(expand.dots = FALSE)$...)
    given <- if (is.null(given)) rep("", ...length()) else given
    shown <- ifelse(nzchar(given), given, "an unnamed value")
    corvane_stop(paste0("predict() has no argument %s; its arguments are newdata, type, vocab, ",
                        "stopwords, passes, convergence, model_dir, scale, sparse and cluster."),
                 paste(unique(shown), collapse = ", "))
  }
  type <- choose_one(type, c("class", "scores", "codes"), "type")
  scale <- choose_one(scale, c("raw", "proportions"), "scale")
  sparse <- check_flag(sparse, "sparse")
  if (sparse && !requireNamespace("Matrix", quietly = TRUE)) {
    corvane_stop("sparse = TRUE needs the Matrix package: install.packages(\"Matrix\").")
  }
  check_corvane(object)
  if (type != "codes" && is.null(object$levels)) {
    corvane_stop(paste0("the model was trained without labels (y = NULL): only ",
                        "type = \"codes\" is available."))
  }
  if (missing(newdata)) {
    if (type == "codes") return(shape_codes(object$codes, scale, sparse))
    corvane_stop("newdata is missing: give the documents to classify.")
  }
  passes <- check_number(passes, "passes", min = 1, whole = TRUE)
  convergence <- check_number(convergence, "convergence")
  model_dir <- check_model_dir(model_dir)
  corpus <- as_corpus(newdata, vocab = vocab, stopwords = stopwords, what = "newdata")
  sizes <- model_sizes(object$model)
  aligned <- align_corpus(corpus, object$vocab, sizes["V"])
  report_alignment(aligned)
  # Codes without supervision: the labels of new documents are never used.
  check_cluster(cluster)
  result <- tryCatch(
    if (is.null(cluster) || length(aligned$documents) == 0L) {
      code_documents(object$model, aligned$documents, object$settings, passes, convergence,
                     model_dir)
    } else {
      pool_code_documents(cluster, object$model, aligned$documents, object$settings, passes,
                          convergence)
    },
    error = function(e) corvane_stop(conditionMessage(e)))
  doc_names <- aligned$names
  if (type == "codes") {
    codes <- result$codes
    dimnames(codes) <- list(doc_names, topic_names(object))
    return(shape_codes(codes, scale, sparse))
  }
  scores <- result$scores
  dimnames(scores) <- list(doc_names, object$levels)
  # A document with no known term has codes of 0: every class scores minus the
  # threshold, and the tie would go to the first class.
  blank <- which(vapply(aligned$documents, ncol, integer(1)) == 0L)
  if (length(blank) > 0L) {
    scores[blank, ] <- NA_real_
    what <- if (type == "scores") "scores" else "class"
    text <- if (length(blank) == 1L) {
      sprintf("document %d of newdata has no term the model knows: its %s NA.", blank,
              if (what == "class") "class is" else "scores are")
    } else {
      sprintf("%d documents of newdata have no term the model knows (%s): their %s NA.",
              length(blank), paste0(paste(utils::head(blank, 5L), collapse = ", "),
                                    if (length(blank) > 5L) ", ..." else ""),
              if (what == "class") "classes are" else "scores are")
    }
    corvane_warning(text)
  }
  if (type == "scores") return(scores)
  best <- rep(NA_integer_, nrow(scores))
  known <- setdiff(seq_len(nrow(scores)), blank)
  if (length(known) > 0L) {
    best[known] <- max.col(scores[known, , drop = FALSE], ties.method = "first")
  }
  classes <- factor(object$levels[best], levels = object$levels)
  names(classes) <- doc_names
  classes
}

# Codes as asked: raw, or each row divided by its sum (rows of zeros stay
# zero); dense, or a sparse Matrix.
shape_codes <- function(codes, scale, sparse) {
  if (scale == "proportions") {
    sums <- rowSums(codes)
    codes <- codes / ifelse(sums > 0, sums, 1)
  }
  if (sparse) codes <- Matrix::Matrix(codes, sparse = TRUE)
  codes
}

# Models saved before prediction had settings of its own code as training's
# last pass did: var_max_iter + 1 passes and the training stop test.
prediction_setting <- function(object, name) {
  s <- object$settings
  if (!is.null(s[[name]])) return(s[[name]])
  if (name == "predict_passes") s$var_max_iter + 1L else s$convergence
}

report_alignment <- function(aligned) {
  if (aligned$dropped_occurrences == 0) return(invisible())
  text <- sprintf("%d occurrence%s of %d term%s not in the model's vocabulary dropped",
                  as.integer(aligned$dropped_occurrences),
                  if (aligned$dropped_occurrences == 1) "" else "s", aligned$dropped_terms,
                  if (aligned$dropped_terms == 1L) "" else "s")
  if (length(aligned$emptied) > 0L) {
    text <- sprintf("%s; %s left with no known term", text, which_documents(aligned$emptied))
  }
  message(text, ".")
}
