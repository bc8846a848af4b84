# The model users meet: corvane() checks and converts every input in R, trains
# through the native routine that also returns the trace, the final codes and
# the word topics, and wraps the native model list in an S3 object of class
# "corvane" that keeps the vocabulary, the class levels, the settings and the
# training record.

corvane <- function(x, y = NULL, ntopics, lambda, rho, supervised, initial_c, delta_ell,
                    primal_svm, svm_alg_type, var_max_iter, convergence, em_max_iter,
                    em_convergence, em_window, init, vocab = NULL, stopwords = character(),
                    verbose = interactive(), model_dir = tempdir(), nfolds, classifier,
                    predict_passes, predict_convergence, classifier_epsilon, tuned = NULL,
                    keep_word_topics = FALSE, cluster = NULL, checkpoint = NULL,
                    checkpoint_every = 10L, shards = "auto") {
  call <- match.call()
  if (!is.null(tuned)) return(refit_tuned(call, tuned, environment()))
  x <- shards_of_plain_input(x, shards, cluster, vocab, stopwords)
  pool <- if (inherits(x, "corvane_shards")) open_training_pool(x, cluster, keep_word_topics)
  if (!is.null(pool)) on.exit(close_shard_pool(pool), add = TRUE)
  data <- training_documents(x, y, pool, cluster, vocab, stopwords)
  # Labels read from the shards' files are y, which the default of supervised reads.
  y <- data$y
  data$labels <- check_labels(y, data$nd)
  check_supervision(supervised, data$labels)
  given <- mget(intersect(setting_table$name, names(formals(sys.function()))),
                envir = environment())
  args <- check_training_arguments(data, given, verbose, keep_word_topics, model_dir)
  settings <- args$settings
  terms <- training_terms(data, pool, settings)

  where <- check_checkpointing(checkpoint, checkpoint_every, !is.null(pool))
  if (!is.null(where)) {
    lock <- lock_checkpoint(where$dir)
    on.exit(unlink(lock), add = TRUE)
  }
  start <- training_start(init, terms$V, data, pool, settings, where)

  if (args$verbose && args$delta_ell_auto) {
    cat(sprintf("delta_ell = %s (the mean number of tokens per document)\n",
                format(settings$delta_ell)))
  }
  # In an interactive session a progress bar stands for the iteration lines.
  report <- args$verbose
  bar <- NULL
  if (args$verbose && interactive()) {
    bar <- progress_bar(settings$em_max_iter)
    on.exit(bar$close(), add = TRUE)
    report <- bar$update
  }
  started <- proc.time()[["elapsed"]]
  record <- run_training(data, pool, settings, terms$V, start, where, report, args$model_dir)
  if (!is.null(bar)) bar$close()
  warn_dictionary_failures(record$dictionary_failures, record$iterations)
  outcome <- training_outcome(record, settings)

  codes <- record$codes
  dimnames(codes) <- list(data$corpus$names, paste0("topic", seq_len(settings$ntopics)))
  # The largest part of the object by far (20 of 23 MB on the Austen passages).
  word_topics <- if (args$keep_word_topics) {
    word_topic_list(record$word_topics, data$corpus$documents, terms$names, data$corpus$names)
  }
  classified <- fit_classifier(record$model, data, pool, settings, args$classifier,
                               args$model_dir)
  elapsed <- proc.time()[["elapsed"]] - started

  labels <- data$labels
  object <- structure(list(
    model = classified$model,
    vocab = terms$names,
    levels = labels$levels,
    settings = c(settings, list(init = start$setting, stopwords = stopwords,
                                delta_ell_rule = if (args$delta_ell_auto) "auto" else "given",
                                classifier = if (is.null(labels)) NA_character_ else
                                  args$classifier)),
    fit = classified$fit,
    majority = if (is.null(labels)) NULL else
      labels$levels[which.max(tabulate(labels$ids + 1L, length(labels$levels)))],
    call = call,
    trace = outcome$trace,
    iterations = record$iterations,
    stop_change = outcome$stop_change,
    converged = outcome$converged,
    status = outcome$status,
    time = elapsed,
    codes = codes,
    word_topics = word_topics,
    shards = if (!is.null(pool)) {
      list(count = length(pool$shard_docs), documents = pool$shard_docs,
           workers = if (is.null(cluster)) 0L else length(cluster),
           traffic = pool$traffic)
    }), class = "corvane")
  if (args$verbose) cat(closing_line(object), "\n", sep = "")
  warn_on_failure(object)
  object
}

# corvane() again, with the best settings of a cross-validation for the
# arguments this call leaves out (those it gives win); the call is this one.
refit_tuned <- function(call, tuned, frame) {
  if (!inherits(tuned, "corvane_cv")) {
    corvane_stop("tuned must be the result of corvane_cv(); got %s.", describe_class(tuned))
  }
  given <- setdiff(names(call)[-1L], "tuned")
  best <- best_settings(tuned)
  object <- do.call(corvane, c(mget(given, envir = frame), best[setdiff(names(best), given)]))
  object$call <- call
  object
}

# Documents in any input form cut into contiguous shards: for a cluster, or when
# shards are asked for. Their number depends on the corpus only, so that a
# model is the same on any cluster and on the same shards in this process.
shards_of_plain_input <- function(x, shards, cluster, vocab, stopwords) {
  if (inherits(x, "corvane_shards")) {
    if (!identical(shards, "auto")) {
      corvane_stop("shards applies to documents, not to x given as corvane_shards().")
    }
    return(x)
  }
  auto <- identical(shards, "auto")
  if (!auto) shards <- check_number(shards, "shards", min = 1, whole = TRUE)
  if (auto && is.null(cluster)) return(x)
  check_cluster(cluster)
  corpus <- as_corpus(x, vocab = vocab, stopwords = stopwords)
  documents <- corpus$documents
  if (length(documents) == 0L) corvane_stop("x holds no documents.")
  names(documents) <- corpus$names
  n <- if (auto) auto_shard_count(documents) else shards
  n <- min(n, length(documents))
  corvane_shards(lapply(parallel::splitIndices(length(documents), n), function(i) documents[i]),
                 vocab = corpus$vocab)
}

# About 10^5 word-document pairs a shard (20 Newsgroups' training set: 15).
auto_shard_count <- function(documents) {
  pairs <- sum(as.double(vapply(documents, ncol, integer(1))))
  max(1, ceiling(pairs / 1e5))
}

# The shards of x opened on the cluster's nodes (or in this process).
open_training_pool <- function(x, cluster, keep_word_topics) {
  check_cluster(cluster)
  if (isTRUE(keep_word_topics)) {
    corvane_stop("keep_word_topics = TRUE needs the documents in this process: not on shards.")
  }
  open_shard_pool(x, cluster)
}

# The training documents: the corpus (documents in this process, or only the
# vocabulary and names of the pool's), their number and tokens, and y, which
# for shards of files defaults to the files' labels unless every one is 0.
training_documents <- function(x, y, pool, cluster, vocab, stopwords) {
  if (!is.null(pool)) {
    if (is.null(y) && !is.null(pool$file_labels) && any(pool$file_labels != 0L)) {
      y <- pool$file_labels
    }
    data <- list(corpus = list(documents = NULL, vocab = x$vocab, names = pool$names),
                 nd = pool$nd, tokens = pool$tokens, y = y)
  } else {
    corpus <- as_corpus(x, vocab = vocab, stopwords = stopwords)
    form <- document_form(corpus$documents)
    data <- list(corpus = corpus, nd = length(corpus$documents), tokens = form$tokens,
                 max_term = form$max_term, y = y)
  }
  if (data$nd == 0L) corvane_stop("x holds no documents.")
  data
}

# Every setting of corvane() checked, in the order their messages win: the
# training settings, then the switches of this call, then the R layer's own
# settings (init is training_start()'s).
check_training_arguments <- function(data, given, verbose, keep_word_topics, model_dir) {
  delta_ell_auto <- identical(given$delta_ell, "auto")
  if (is.character(given$delta_ell) && !delta_ell_auto) {
    corvane_stop("delta_ell must be \"auto\" or a single non-negative number; got %s.",
                 paste0("\"", given$delta_ell[1L], "\""))
  }
  if (delta_ell_auto) given$delta_ell <- auto_delta_ell_of(data$tokens)
  labels <- data$labels
  given$class_num <- if (is.null(labels)) 1L else length(labels$levels)
  native <- setting_table$native
  settings <- check_settings(given[setting_table$name[native]])
  if (settings$class_num < 1L) corvane_stop("y must have at least one level.")
  verbose <- check_flag(verbose, "verbose")
  keep_word_topics <- check_flag(keep_word_topics, "keep_word_topics")
  model_dir <- check_model_dir(model_dir)
  own <- check_settings(given[setdiff(setting_table$name[!native], "init")])
  list(settings = c(settings, own[names(own) != "classifier"]), delta_ell_auto = delta_ell_auto,
       verbose = verbose, keep_word_topics = keep_word_topics, model_dir = model_dir,
       classifier = own$classifier)
}

# The dictionary's rows (V, from the largest term id) and their names, once
# the memory they need is known to be there.
training_terms <- function(data, pool, settings) {
  # In double: term id 2147483647 makes 2^31 rows, which no integer holds.
  V <- if (!is.null(pool)) pool$V else data$max_term + 1
  if (V == 0) corvane_stop("x holds no words: every document is empty.")
  if (V * settings$ntopics > .Machine$integer.max) {
    corvane_stop(paste0("the dictionary would hold %.3g values (largest term id %.0f + 1 rows, ",
                        "ntopics = %d columns); number the terms from 0 without gaps."),
                 V * settings$ntopics, V - 1, settings$ntopics)
  }
  V <- as.integer(V)
  if (!is.null(pool)) {
    pool$V <- V
    check_shard_memory(pool, V, settings$ntopics, settings$class_num)
  } else {
    check_training_memory(data$corpus$documents, V, settings$ntopics, settings$class_num)
  }
  vocab <- data$corpus$vocab
  list(V = V, names = if (is.null(vocab)) as.character(seq_len(V) - 1L) else vocab[seq_len(V)])
}

# Where training starts: a random dictionary drawn in R (with R's generator
# state before the draw, put back should training fail), the uniform one
# (NULL), a given matrix, or a checkpoint of shards to resume from; `setting`
# is what the model's settings record.
training_start <- function(init, V, data, pool, settings, where) {
  if (inherits(init, "corvane_checkpoint")) {
    if (is.null(pool)) corvane_stop("init = a checkpoint needs the documents in shards.")
    check_resume(init, pool, settings)
    if (is.null(where) || !identical(where$dir, init$dir)) {
      check_checkpoint_unlocked(init$dir, "init's checkpoint directory")
    }
    return(list(beta = NULL, seed = NULL, resume = init, setting = "checkpoint"))
  }
  if (is.character(init)) {
    init <- check_setting(init, setting_table[setting_table$name == "init", ])
    if (init == "uniform") return(list(beta = NULL, seed = NULL, resume = NULL, setting = init))
    drawn <- draw_dictionary(V, settings$ntopics)
    return(list(beta = drawn$beta, seed = list(drawn$seed), resume = NULL, setting = init))
  }
  list(beta = check_start(init, V, length(data$corpus$vocab), settings$ntopics), seed = NULL,
       resume = NULL, setting = "matrix")
}

# The native training, on the pool's shards or on the documents of this
# process: its record (model list, trace, codes, iterations, ...). A failure
# leaves R's generator as the random start found it.
run_training <- function(data, pool, settings, V, start, where, report, model_dir) {
  labels <- data$labels
  resume <- start$resume
  # The n-slack learner keeps a constraint per document: it takes every code at once.
  if (!is.null(pool$cluster) && settings$svm_alg_type == 0L) {
    corvane_stop(paste0("svm_alg_type = 0 (the n-slack learner) needs every code in one process; ",
                        "on a cluster the classifier trains with svm_alg_type = 2 or 3."))
  }
  tryCatch(
    if (!is.null(pool)) {
      start_shard_pool(pool, settings, labels$ids)
      if (!is.null(resume)) pool$iteration <- as.integer(resume$state$loop[1L])
      saver <- if (!is.null(where)) {
        list(where$every, checkpoint_saver(pool, where, settings), where$dir)
      }
      call_native(C_corvaneTrainShards,
                  c(list(shard_calls(pool, settings$class_num), pool$shard_docs, V, labels$ids),
                    native_settings(settings),
                    list(model_dir, start$beta, report, saver,
                         if (!is.null(resume)) c(resume$state, list(dir = resume$dir)),
                         settings$em_window)))
    } else {
      call_native(C_corvaneTrainRecord,
                  c(list(data$corpus$documents, labels$ids), native_settings(settings),
                    list(model_dir, start$beta, report, settings$em_window)))
    },
    error = function(e) {
      if (!is.null(start$seed)) restore_seed(start$seed[[1L]])
      # The native routine's resume_ is this function's init.
      corvane_stop(sub("^resume_ ", "init ", conditionMessage(e)))
    })
}

# How training ended: the trace, the stop test's last value, whether it
# converged, and the status print() reports.
training_outcome <- function(record, settings) {
  trace <- trace_frame(record$trace, ncol(record$trace) == 5L)
  last_change <- if (nrow(trace) > 0L) trace$change[nrow(trace)] else NA_real_
  # The stop test's own last value: the windowed fall (em_window > 1), which
  # stays NA until two windows have passed.
  stop_change <- if (settings$em_window > 1L) record$stop_change else last_change
  converged <- record$iterations > 2L && !is.na(stop_change) &&
    stop_change <= settings$em_convergence
  status <- if (converged) "converged" else if (is.na(last_change)) "objective not a number" else
    "iteration cap"
  list(trace = trace, stop_change = stop_change, converged = converged, status = status)
}

# With labels, the classifier as the model keeps it (retrained on the training
# documents coded as prediction codes them, unless classifier = "training")
# and its fit to those codes; without, the model as trained.
fit_classifier <- function(model_list, data, pool, settings, classifier, model_dir) {
  labels <- data$labels
  if (is.null(labels)) return(list(model = model_list, fit = NULL))
  # Shards keep their codes: the retraining goes to them.
  if (!is.null(pool)) return(pool_fit_classifier(pool, model_list, labels, settings, classifier))
  coded <- code_documents(model_list, data$corpus$documents, settings, settings$predict_passes,
                          settings$predict_convergence, model_dir)
  if (classifier == "prediction") {
    model_list <- retrain_classifier(model_list, coded$codes, labels$ids, settings)
  }
  list(model = model_list,
       fit = training_fit(class_scores(model_list, coded$codes), labels$ids,
                          length(labels$levels)))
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
  corvane_warning(sprintf(paste0("the dictionary step failed in %s of %d: its L-BFGS minimiser stopped ",
                                 "%s, and %s kept the dictionary it started from."),
                          where, iterations,
                          if (length(at) == 1L) paste("because", why) else
                            sprintf("(the first time because %s)", why),
                          if (length(at) == 1L) "the step" else "each of those steps"))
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
