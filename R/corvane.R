# The model users meet: corvane() checks and converts every input in R, trains
# through the native routine that also returns the trace, the final codes and
# the word topics, and wraps the native model list in an S3 object of class
# "corvane" that keeps the vocabulary, the class levels, the settings and the
# training record.

corvane <- function(x, y = NULL, ntopics = 20L, lambda = 0.1, rho = 0.01,
                    supervised = !is.null(y), initial_c = 1, delta_ell = "auto",
                    primal_svm = TRUE, svm_alg_type = 2L, var_max_iter = 20L,
                    convergence = 1e-4, em_max_iter = 50L, em_convergence = 1e-3, em_window = 5L,
                    init = c("random", "uniform"), vocab = NULL, stopwords = character(),
                    verbose = interactive(), model_dir = tempdir(), nfolds = 1L,
                    classifier = c("prediction", "training"), predict_passes = 100L,
                    predict_convergence = 1e-4, classifier_epsilon = 0.1, tuned = NULL,
                    keep_word_topics = FALSE, cluster = NULL, checkpoint = NULL,
                    checkpoint_every = 10L) {
  call <- match.call()
  if (!is.null(tuned)) {
    if (!inherits(tuned, "corvane_cv")) {
      corvane_stop("tuned must be the result of corvane_cv(); got %s.", describe_class(tuned))
    }
    # Arguments of this call win over the tuned ones.
    best <- best_settings(tuned)
    for (name in setdiff(names(best), names(call))) assign(name, best[[name]])
  }
  sharded <- inherits(x, "corvane_shards")
  pool <- NULL
  if (sharded) {
    check_cluster(cluster)
    if (isTRUE(keep_word_topics)) {
      corvane_stop("keep_word_topics = TRUE needs the documents in this process: not on shards.")
    }
    pool <- open_shard_pool(x, cluster)
    on.exit(close_shard_pool(pool), add = TRUE)
    corpus <- list(documents = NULL, vocab = x$vocab, names = pool$names)
    nd <- pool$nd
    # Files carry their labels: they are y unless every one is 0.
    if (is.null(y) && !is.null(pool$file_labels) && any(pool$file_labels != 0L)) {
      y <- pool$file_labels
    }
  } else {
    if (!is.null(cluster)) {
      corvane_stop("cluster needs the documents in shards: x = corvane_shards(...).")
    }
    corpus <- as_corpus(x, vocab = vocab, stopwords = stopwords)
    nd <- length(corpus$documents)
    form <- document_form(corpus$documents)
  }
  if (nd == 0L) corvane_stop("x holds no documents.")
  labels <- check_labels(y, nd)
  check_supervision(supervised, labels)
  delta_ell_auto <- identical(delta_ell, "auto")
  if (is.character(delta_ell) && !delta_ell_auto) {
    corvane_stop("delta_ell must be \"auto\" or a single non-negative number; got %s.",
                 paste0("\"", delta_ell[1L], "\""))
  }
  if (delta_ell_auto) {
    delta_ell <- auto_delta_ell_of(if (sharded) pool$tokens else form$tokens)
  }
  settings <- check_settings(ntopics, if (is.null(labels)) 1L else length(labels$levels),
                             initial_c, lambda, rho, nfolds, delta_ell, supervised, primal_svm,
                             var_max_iter, convergence, em_max_iter, em_convergence,
                             svm_alg_type)
  if (settings$class_num < 1L) corvane_stop("y must have at least one level.")
  verbose <- check_flag(verbose, "verbose")
  keep_word_topics <- check_flag(keep_word_topics, "keep_word_topics")
  model_dir <- check_model_dir(model_dir)
  classifier <- choose_one(classifier, c("prediction", "training"), "classifier")
  settings$em_window <- as.integer(check_number(em_window, "em_window", min = 1, whole = TRUE))
  settings$predict_passes <- check_number(predict_passes, "predict_passes", min = 1, whole = TRUE)
  settings$predict_convergence <- check_number(predict_convergence, "predict_convergence")
  settings$classifier_epsilon <- check_number(classifier_epsilon, "classifier_epsilon", min = 0,
                                              min_open = TRUE)

  documents <- corpus$documents
  # In double: term id 2147483647 makes 2^31 rows, which no integer holds.
  V <- if (sharded) pool$V else form$max_term + 1
  if (V == 0) corvane_stop("x holds no words: every document is empty.")
  if (V * settings$ntopics > .Machine$integer.max) {
    corvane_stop(paste0("the dictionary would hold %.3g values (largest term id %.0f + 1 rows, ",
                        "ntopics = %d columns); number the terms from 0 without gaps."),
                 V * settings$ntopics, V - 1, settings$ntopics)
  }
  V <- as.integer(V)
  if (sharded) {
    pool$V <- V
    check_shard_memory(pool, V, settings$ntopics, settings$class_num)
  } else {
    check_training_memory(documents, V, settings$ntopics, settings$class_num)
  }
  term_names <- if (is.null(corpus$vocab)) as.character(seq_len(V) - 1L) else
    corpus$vocab[seq_len(V)]

  where <- check_checkpointing(checkpoint, checkpoint_every, sharded)
  if (!is.null(where)) {
    lock <- lock_checkpoint(where$dir)
    on.exit(unlink(lock), add = TRUE)
  }
  start <- NULL
  seed <- NULL
  resume <- NULL
  if (inherits(init, "corvane_checkpoint")) {
    if (!sharded) corvane_stop("init = a checkpoint needs the documents in shards.")
    check_resume(init, pool, settings)
    if (is.null(where) || !identical(where$dir, init$dir)) {
      check_checkpoint_unlocked(init$dir, "init's checkpoint directory")
    }
    resume <- init
    init_setting <- "checkpoint"
  } else if (is.character(init)) {
    init <- choose_one(init, c("random", "uniform"), "init")
    if (init == "random") {
      drawn <- draw_dictionary(V, settings$ntopics)
      start <- drawn$beta
      seed <- list(drawn$seed)
    }
    init_setting <- init
  } else {
    start <- check_start(init, V, length(corpus$vocab), settings$ntopics)
    init_setting <- "matrix"
  }

  if (verbose && delta_ell_auto) {
    cat(sprintf("delta_ell = %s (the mean number of tokens per document)\n",
                format(settings$delta_ell)))
  }
  # In an interactive session a progress bar stands for the iteration lines.
  report <- verbose
  bar <- NULL
  if (verbose && interactive()) {
    bar <- progress_bar(settings$em_max_iter)
    on.exit(bar$close(), add = TRUE)
    report <- bar$update
  }
  started <- proc.time()[["elapsed"]]
  record <- tryCatch(
    if (sharded) {
      start_shard_pool(pool, settings[1:14], labels$ids)
      if (!is.null(resume)) pool$iteration <- as.integer(resume$state$loop[1L])
      saver <- if (!is.null(where)) {
        list(where$every, checkpoint_saver(pool, where, settings[1:14]), where$dir)
      }
      call_native(C_corvaneTrainShards,
                  c(list(shard_calls(pool, settings$class_num), pool$shard_docs, V, labels$ids),
                    unname(settings[1:14]),
                    list(model_dir, start, report, saver,
                         if (!is.null(resume)) c(resume$state, list(dir = resume$dir)),
                         settings$em_window)))
    } else {
      call_native(C_corvaneTrainRecord,
                  c(list(documents, labels$ids), unname(settings[1:14]),
                    list(model_dir, start, report, settings$em_window)))
    },
    error = function(e) {
      if (!is.null(seed)) restore_seed(seed[[1L]])
      # The native routine's resume_ is this function's init.
      corvane_stop(sub("^resume_ ", "init ", conditionMessage(e)))
    })
  if (!is.null(bar)) bar$close()
  warn_dictionary_failures(record$dictionary_failures, record$iterations)

  trace <- trace_frame(record$trace, ncol(record$trace) == 5L)
  last_change <- if (nrow(trace) > 0L) trace$change[nrow(trace)] else NA_real_
  # The stop test's own last value: the windowed fall (em_window > 1), which
  # stays NA until two windows have passed.
  stop_change <- if (settings$em_window > 1L) record$stop_change else last_change
  converged <- record$iterations > 2L && !is.na(stop_change) &&
    stop_change <= settings$em_convergence
  status <- if (converged) "converged" else if (is.na(last_change)) "objective not a number" else
    "iteration cap"
  topic_names <- paste0("topic", seq_len(settings$ntopics))
  codes <- record$codes
  dimnames(codes) <- list(corpus$names, topic_names)
  # The largest part of the object by far (20 of 23 MB on the Austen passages).
  word_topics <- if (keep_word_topics) {
    word_topic_list(record$word_topics, documents, term_names, corpus$names)
  }

  model_list <- record$model
  fit <- NULL
  if (!is.null(labels)) {
    coded <- if (sharded) {
      list(codes = pool_prediction_codes(pool, model_list, settings))
    } else {
      code_documents(model_list, documents, settings, settings$predict_passes,
                     settings$predict_convergence, model_dir)
    }
    if (classifier == "prediction") {
      model_list <- retrain_classifier(model_list, coded$codes, labels$ids, settings)
    }
    fit <- training_fit(class_scores(model_list, coded$codes), labels$ids,
                        length(labels$levels))
  }
  elapsed <- proc.time()[["elapsed"]] - started

  object <- structure(list(
    model = model_list,
    vocab = term_names,
    levels = labels$levels,
    settings = c(settings, list(init = init_setting, stopwords = stopwords,
                                delta_ell_rule = if (delta_ell_auto) "auto" else "given",
                                classifier = if (is.null(labels)) NA_character_ else classifier)),
    fit = fit,
    majority = if (is.null(labels)) NULL else
      labels$levels[which.max(tabulate(labels$ids + 1L, length(labels$levels)))],
    call = call,
    trace = trace,
    iterations = record$iterations,
    stop_change = stop_change,
    converged = converged,
    status = status,
    time = elapsed,
    codes = codes,
    word_topics = word_topics,
    shards = if (sharded) {
      list(count = length(pool$shard_docs), documents = pool$shard_docs,
           workers = if (is.null(cluster)) 0L else length(cluster),
           traffic = pool$traffic)
    }), class = "corvane")
  if (verbose) cat(closing_line(object), "\n", sep = "")
  warn_on_failure(object)
  object
}

# The dictionary steps that the L-BFGS minimiser ended, said once: each kept the
# dictionary it started from. failures: the iterations (from 1) and the
# minimiser's status in each.
warn_dictionary_failures <- function(failures, iterations) {
  at <- failures$iteration
  if (length(at) == 0L) return(invisible())
  status <- failures$status[1L]
  why <- switch(as.character(status),
                "-1" = "its line search found no step that lowers the objective",
                "-2" = "its inverse Hessian approximation lost a positive diagonal entry",
                "-3" = "its input was improper",
                sprintf("status %d", status))
  shown <- paste(utils::head(at, 5L), collapse = ", ")
  where <- if (length(at) == 1L) paste("iteration", shown) else if (length(at) > 5L)
    sprintf("iterations %s, ... (%d in all)", shown, length(at)) else paste("iterations", shown)
  warning(sprintf(paste0("the dictionary step failed in %s of %d: its L-BFGS minimiser stopped ",
                         "%s, and %s kept the dictionary it started from."),
                  where, iterations,
                  if (length(at) == 1L) paste("because", why) else
                    sprintf("(the first time because %s)", why),
                  if (length(at) == 1L) "the step" else "each of those steps"), call. = FALSE)
}

# A text progress bar over the outer iterations, with the elapsed time and
# the most time left; update() is what the training loop calls.
progress_bar <- function(em_max_iter) {
  most <- if (em_max_iter < .Machine$integer.max) em_max_iter + 1L else NA_integer_
  bar <- utils::txtProgressBar(min = 0, max = if (is.na(most)) 1 else most, style = 3)
  update <- function(iteration, most, seconds) {
    if (!is.na(most) && most > 0L) utils::setTxtProgressBar(bar, iteration)
    left <- if (most > iteration) {
      sprintf(", up to %.0f s left", seconds / iteration * (most - iteration))
    } else {
      ""
    }
    cat(sprintf(" %d of %d, %.0f s%s   ", iteration, most, seconds, left))
    utils::flush.console()
  }
  closed <- FALSE
  list(update = update, close = function() {
    if (!closed) close(bar)
    closed <<- TRUE
  })
}

# The largest term id (-1 without any) and each document's tokens, of documents
# in the core's form (what as_corpus() gives).
document_form <- function(documents) {
  form <- .Call(C_corvaneCanonicalDocuments, documents)
  if (!is.null(form)) return(form)
  last <- vapply(documents, function(d) if (ncol(d) > 0L) max(d[1L, ]) else -1L, integer(1))
  list(max_term = max(-1L, last),
       tokens = vapply(documents, function(d) sum(as.double(d[2L, ])), numeric(1)))
}

# The loss of a wrong class on the scale of the codes, which grow with the
# length of the documents: the mean number of tokens per document, within
# [1, 360] (see the Rd page for the measurements behind it).
auto_delta_ell_of <- function(tokens) {
  value <- if (length(tokens) > 0L) mean(tokens) else 1
  min(360, max(1, signif(value, 2L)))
}

# Per training document, the strongest topic of each distinct word, named by the term.
word_topic_list <- function(topics, documents, term_names, doc_names) {
  for (d in seq_along(topics)) names(topics[[d]]) <- term_names[documents[[d]][1L, ] + 1L]
  names(topics) <- doc_names
  topics
}

# match.arg() in the user's words: the default vector picks its first choice.
choose_one <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    corvane_stop("%s must be one of %s; got %s.", name,
                 paste0("\"", choices, "\"", collapse = ", "),
                 if (is.character(value) && length(value) == 1L) paste0("\"", value, "\"") else
                   describe_class(value))
  }
  value
}

# R's generator put back as it was before a draw (seed NULL: it had none).
restore_seed <- function(seed) {
  if (is.null(seed)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

check_start <- function(init, V, n_vocab, K) {
  if (!is.matrix(init) || !is.numeric(init)) {
    corvane_stop(paste0("init must be \"random\", \"uniform\" or a numeric matrix with one row ",
                        "per term and ntopics columns; got %s."), describe_class(init))
  }
  if (ncol(init) != K || !(nrow(init) == V || (nrow(init) == n_vocab && n_vocab > V))) {
    corvane_stop("init must be a %d x %d matrix (terms x topics); got %d x %d.", V, K,
                 nrow(init), ncol(init))
  }
  init <- init[seq_len(V), , drop = FALSE]
  if (any(!is.finite(init)) || any(init < 0)) {
    corvane_stop("init must hold finite, non-negative values.")
  }
  if (any(colSums(init) <= 0)) corvane_stop("init must have a positive sum in every column.")
  storage.mode(init) <- "double"
  dimnames(init) <- NULL
  init
}

# The likelihood trace, one row per outer iteration: objective, relative
# change and Poisson loss; supervised rows add the objective less the
# classifier's and the seconds of the iteration's classifier step.
trace_frame <- function(values, supervised) {
  columns <- if (supervised) {
    c("objective_less_svm", "objective", "change", "loss", "classifier_seconds")
  } else {
    c("objective", "change", "loss")
  }
  colnames(values) <- columns
  trace <- data.frame(iteration = seq_len(nrow(values)), values)
  trace[c("iteration", "objective", "change", "loss",
          if (supervised) c("objective_less_svm", "classifier_seconds"))]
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

# The stop test's windowed fall after every iteration (NA before two windows).
windowed_fall <- function(objective, window) {
  vapply(seq_along(objective), function(n) {
    if (n < 2L * window) return(NA_real_)
    before <- mean(objective[(n - 2L * window + 1L):(n - window)])
    recent <- mean(objective[(n - window + 1L):n])
    if (before == 0) NA_real_ else max(0, (before - recent) / abs(before))
  }, numeric(1))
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

`%||%` <- function(a, b) if (is.null(a) || (length(a) == 1L && is.na(a))) b else a

# ---- accessors ----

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

# ---- print and summary ----

print.corvane <- function(x, n_topics = 3L, n_terms = 6L, ...) {
  sizes <- model_sizes(x$model)
  cat(sprintf("corvane model: %d topics over %d terms, %s, %d training documents\n",
              sizes[1L], sizes[3L],
              if (is.null(x$levels)) "no classes" else
                sprintf("%d class%s", length(x$levels), if (length(x$levels) == 1L) "" else "es"),
              sizes[4L]))
  if (!is.null(x$levels)) {
    shown <- utils::head(x$levels, 6L)
    cat("classes: ", paste(shown, collapse = ", "),
        if (length(x$levels) > length(shown)) ", ..." else "", "\n", sep = "")
  }
  cat(closing_line(x), "\n", sep = "")
  if (!is.null(x$levels)) cat(classifier_line(x), "\n", sep = "", solver_line(x), "\n")
  k <- min(n_topics, sizes[1L])
  terms <- top_terms(x, n = n_terms, type = "distinctive")
  for (j in seq_len(k)) {
    cat(sprintf("  %s: %s\n", colnames(terms)[j], paste(terms[, j], collapse = " ")))
  }
  if (k > 0L && sizes[1L] > k) cat(sprintf("  ... %d more topics\n", sizes[1L] - k))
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

# ---- prediction ----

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
  aligned <- align_corpus(corpus, object$vocab, sizes[3L])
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
    warning(text, call. = FALSE)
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

# What each panel of the terms plot shows: the topic's top terms in the
# ranking of top_terms(), their probabilities, and a title with the leading three.
term_panels <- function(x, topics, n, rank) {
  beta <- coef(x)
  terms <- top_terms(x, n = min(n, nrow(beta)), type = rank)
  lapply(topics, function(k) {
    shown <- terms[, k]
    list(terms = shown, probability = unname(beta[match(shown, rownames(beta)), k]),
         title = sprintf("topic %d: %s", k, paste(utils::head(shown, 3L), collapse = " ")))
  })
}

# A corvane object whose native list is what prediction can read, with a
# dictionary of finite non-negative values and finite weights.
check_corvane <- function(object) {
  m <- object$model
  bad <- function(what) corvane_stop("the model object is damaged: %s.", what)
  if (!is.list(m) || length(m) != 6L) bad("its native model list does not have six elements")
  if (!is.double(m[[1L]]) || length(m[[1L]]) != 9L || !is.integer(m[[2L]]) ||
      length(m[[2L]]) != 4L || anyNA(m[[2L]])) {
    bad("its constants or sizes are malformed")
  }
  K <- m[[2L]][1L]; L <- m[[2L]][2L]; V <- m[[2L]][3L]; D <- m[[2L]][4L]
  if (!is.matrix(m[[3L]]) || !is.double(m[[3L]]) || nrow(m[[3L]]) != V || ncol(m[[3L]]) != K) {
    bad(sprintf("its dictionary is not a %d x %d matrix", V, K))
  }
  if (any(!is.finite(m[[3L]])) || any(m[[3L]] < 0)) {
    bad("its dictionary holds NaN, infinite or negative entries")
  }
  if (!is.double(m[[4L]]) || length(m[[4L]]) != L * D || !is.double(m[[5L]]) ||
      length(m[[5L]]) != K * L) {
    bad("its classifier weights do not match its sizes")
  }
  if (any(!is.finite(m[[5L]])) || any(!is.finite(m[[4L]])) || any(!is.finite(m[[1L]]))) {
    bad("its classifier weights or constants hold NaN or infinite entries")
  }
  if (length(object$vocab) != V) bad("its vocabulary does not match its dictionary")
  invisible(object)
}

# ---- plots ----

plot.corvane <- function(x, type = c("trace", "terms", "change"), topics = NULL, n = 10L,
                         rank = c("distinctive", "probability"), ...) {
  type <- match.arg(type)
  if (type == "trace") {
    graphics::plot(x$trace$iteration, x$trace$objective, type = "b", pch = 20,
                   xlab = "outer iteration", ylab = "objective",
                   main = "Training objective", ...)
    return(invisible(x))
  }
  if (type == "change") {
    # What the stop test measured at each iteration, against its threshold (a
    # rise of the mean measures 0 and is not drawn on the log scale).
    window <- x$settings$em_window %||% 1L
    change <- if (window > 1L) windowed_fall(x$trace$objective, window) else x$trace$change
    change[1L] <- NA
    shown <- is.finite(change) & change > 0
    if (!any(shown)) {
      if (window > 1L && nrow(x$trace) < 2L * window) {
        corvane_stop(paste0("the trace has no change to plot: the stop test compares two windows ",
                            "of %d iterations, so it needs at least %d iterations; this training ",
                            "ran %d."), window, 2L * window, nrow(x$trace))
      }
      corvane_stop("the trace has no change to plot.")
    }
    iteration <- x$trace$iteration[shown]
    limits <- range(c(change[shown], if (x$settings$em_convergence > 0) x$settings$em_convergence))
    graphics::plot(iteration, change[shown], log = "y", type = "b", pch = 20, ylim = limits,
                   xlab = "outer iteration", ylab = stop_test_words(x$settings),
                   main = "Training progress", ...)
    if (x$settings$em_convergence > 0) {
      graphics::abline(h = x$settings$em_convergence, lty = 2)
      graphics::legend("topright", legend = "stop threshold (em_convergence)", lty = 2,
                       bty = "n")
    }
    return(invisible(x))
  }
  K <- model_sizes(x$model)[["K"]]
  if (is.null(topics)) topics <- seq_len(min(4L, K))
  if (!is.numeric(topics) || any(!topics %in% seq_len(K))) {
    corvane_stop("topics must be topic numbers between 1 and %d.", K)
  }
  panels <- term_panels(x, topics, n, choose_one(rank, c("distinctive", "probability"), "rank"))
  # Many panels get smaller labels, so that twelve stay legible on one page.
  scale <- if (length(topics) > 6L) 0.7 else if (length(topics) > 4L) 0.8 else 0.9
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(topics)), mar = c(4, 7, 2.5, 1),
                       cex = scale, mgp = c(2, 0.6, 0))
  on.exit(graphics::par(old))
  for (panel in panels) {
    graphics::barplot(rev(panel$probability), names.arg = rev(panel$terms), horiz = TRUE,
                      las = 1, main = panel$title, xlab = "probability in the topic",
                      cex.names = 0.9, cex.main = 0.95, ...)
  }
  invisible(x)
}
