# What runs where the shards are: a cluster node (or this process) reads its
# shards, keeps them open behind external pointers in its registry for the
# whole training, and serves the driver's calls on them (R/shard_pool.R).

# The registry a process keeps its open shards in, by training key.
shard_registry <- new.env(parent = emptyenv())

# A worker's current native step stops on SIGUSR2, which R itself never sees
# (SIGINT would reach R and could cut the message the worker is reading).
worker_listen <- function() {
  worker_no_delay()
  invisible(.Call(C_corvaneListenForStop))
}

# A PSOCK worker's replies of a few kilobytes go out in several writes, each
# after the last was acknowledged: its socket to the driver (the PORT of its
# command line) sends without Nagle's algorithm (src/bridge/socket_entry.cpp).
worker_no_delay <- function() {
  port <- sub("^PORT=", "", grep("^PORT=[0-9]+$", commandArgs(), value = TRUE))
  if (length(port) != 1L) return(0L)
  .Call(C_corvaneNoDelay, as.integer(port), FALSE)
}

worker_read <- function(key, sources) {
  parts <- lapply(sources, function(source) {
    if (!is.null(source$file)) {
      read <- read_shard_file(source$file)
      list(documents = read$documents, labels = read$labels)
    } else {
      list(documents = source$documents, labels = NULL)
    }
  })
  assign(key, list(parts = parts, shards = NULL), envir = shard_registry)
  lapply(parts, function(p) {
    docs <- p$documents
    # In double: term id 2147483647 would overflow an integer.
    V <- 0
    for (d in docs) if (ncol(d) > 0L) V <- max(V, d[1L, ncol(d)] + 1)
    list(nd = length(docs), V = V, labels = p$labels,
         words = sum(as.double(vapply(docs, ncol, integer(1)))),
         extremes = term_id_extremes(docs),
         fingerprint = .Call(C_corvaneDocumentsFingerprint, docs),
         tokens = vapply(docs, function(d) if (ncol(d) > 0L) sum(as.double(d[2L, ])) else 0,
                         numeric(1)))
  })
}

# A corpus file as the reader takes it, and its faults named by file and line
# where R's own messages would name neither.
read_shard_file <- function(file) {
  if (dir.exists(file)) {
    corvane_stop("corpus file \"%s\" is a directory; a shard is a corpus text file.", file)
  }
  if (file.exists(file) && file.access(file, 4L) != 0L) {
    corvane_stop("corpus file \"%s\" cannot be read (no read permission).", file)
  }
  tryCatch(read_corpus_file(file), error = function(e) {
    if (inherits(e, "corvane_error")) stop(e)
    lines <- tryCatch(suppressWarnings(readLines(file, warn = FALSE)),
                      error = function(e) character())
    junk <- which(!validUTF8(lines))
    if (length(junk) > 0L) {
      corvane_stop(paste0("corpus file \"%s\", line %d: not text (invalid UTF-8); a corpus file ",
                          "holds lines of \"<distinct words> <label> <id>:<count> ...\"."), file,
                   junk[1L])
    }
    corvane_stop("corpus file \"%s\" could not be read: %s", file, conditionMessage(e))
  })
}

worker_open <- function(key, V, settings, labels) {
  state <- get(key, envir = shard_registry)
  docs <- lapply(state$parts, `[[`, "documents")
  check_node_memory(sum(as.double(unlist(lapply(docs, function(d) vapply(d, ncol, integer(1)))))),
                    sum(lengths(docs)), V, settings$ntopics)
  state$shards <- lapply(seq_along(state$parts), function(j) {
    do.call(.Call, c(list(C_corvaneShardOpen, state$parts[[j]]$documents, labels[[j]], V),
                     native_settings(settings)))
  })
  # The node's copy of the dictionary, of which the driver sends the columns
  # of these terms only (in an environment, so that they are written in place).
  terms <- sort(unique(unlist(lapply(unlist(docs, recursive = FALSE), function(d) d[1L, ]))))
  state$dictionary <- new.env(parent = emptyenv())
  state$dictionary$beta <- matrix(0, settings$ntopics, V)
  assign(key, state, envir = shard_registry)
  as.integer(terms) + 1L
}

worker_dictionary <- function(state, part) {
  dictionary <- state$dictionary
  dictionary$beta[, part$columns] <- part$values
  dictionary$beta
}

worker_code <- function(key, beta, eta, eta_offset, C, rows, keep) {
  state <- get(key, envir = shard_registry)
  beta <- worker_dictionary(state, beta)
  lapply(seq_along(state$shards), function(j) {
    .Call(C_corvaneShardCode, state$shards[[j]], beta, eta, eta_offset, rows[[j]]$mu, C,
          rows[[j]]$lossaug, keep)
  })
}

# The classifier step on this node's shards (src/bridge/shard_entry.cpp).
worker_classifier_start <- function(key) {
  state <- get(key, envir = shard_registry)
  lapply(state$shards, function(shard) .Call(C_corvaneShardClassifierStart, shard))
}

# The shares of the subtrees `cover` of this node's shards (`group`).
worker_classifier_search <- function(key, w, query, live, cover, group) {
  state <- get(key, envir = shard_registry)
  node_tree_sums(cover, group, function(j) {
    .Call(C_corvaneShardClassifierSearch, state$shards[[j]], w, query, live)
  }, add_shares)
}

worker_classifier_finish <- function(key, records, alphas, k, n) {
  state <- get(key, envir = shard_registry)
  for (shard in state$shards) .Call(C_corvaneShardClassifierFinish, shard, records, alphas, k, n)
  invisible(NULL)
}

worker_augment <- function(key, eta, eta_offset) {
  state <- get(key, envir = shard_registry)
  for (shard in state$shards) .Call(C_corvaneShardAugment, shard, eta, eta_offset)
  invisible(NULL)
}

worker_coupling <- function(key) {
  state <- get(key, envir = shard_registry)
  lapply(state$shards, function(shard) .Call(C_corvaneShardCoupling, shard))
}

# The sums of the subtrees `cover` of the shard tree, from this node's shards
# (`group`: their places in the shard list, from 1).
worker_evaluate <- function(key, beta, cover, group) {
  state <- get(key, envir = shard_registry)
  beta <- worker_dictionary(state, beta)
  node_tree_sums(cover, group, function(j) .Call(C_corvaneShardEvaluate, state$shards[[j]], beta),
                 add_parts)
}

worker_word_topics <- function(key, keep) {
  state <- get(key, envir = shard_registry)
  lapply(state$shards, function(shard) .Call(C_corvaneShardWordTopics, shard, keep))
}

# The node's shards coded as prediction codes them, kept here with the labels
# (ids, one vector per shard) as the parts of the classifier's retraining:
# each part's sizes c(n, k, F).
worker_prediction_examples <- function(key, model_list, settings, ids) {
  state <- get(key, envir = shard_registry)
  state$prediction <- lapply(seq_along(state$parts), function(j) {
    codes <- code_documents(model_list, state$parts[[j]]$documents, settings,
                            settings$predict_passes, settings$predict_convergence)$codes
    c(list(codes = codes), .Call(C_corvaneClassifierPart, codes, ids[[j]]))
  })
  assign(key, state, envir = shard_registry)
  lapply(state$prediction, `[[`, "sizes")
}

worker_retrain_search <- function(key, w, query, live, cover, group) {
  state <- get(key, envir = shard_registry)
  node_tree_sums(cover, group, function(j) {
    .Call(C_corvaneClassifierPartSearch, state$prediction[[j]]$part, w, query, live)
  }, add_shares)
}

# Each kept document's class under the model list's classifier, from 0.
worker_predicted_classes <- function(key, model_list) {
  state <- get(key, envir = shard_registry)
  lapply(state$prediction, function(p) {
    max.col(class_scores(model_list, p$codes), ties.method = "first") - 1L
  })
}

worker_code_documents <- function(model_list, documents, settings, passes, convergence) {
  code_documents(model_list, documents, settings, passes, convergence)
}

worker_close <- function(key) {
  state <- get0(key, envir = shard_registry, inherits = FALSE)
  if (!is.null(state)) {
    for (shard in state$shards) .Call(C_corvaneShardClose, shard)
    rm(list = key, envir = shard_registry)
  }
  invisible(NULL)
}

# A checkpoint's word codes of this node's shards, written and read back.
worker_save_codes <- function(key, dir, n, shards) {
  state <- get(key, envir = shard_registry)
  # The files of this checkpoint go again should one of them fail.
  saved <- FALSE
  on.exit(if (!saved) unlink(checkpoint_codes(dir, unlist(shards), n)))
  for (j in seq_along(state$shards)) {
    file <- file.path(dir, sprintf("shard-%d-%d.codes", shards[[j]], n))
    temporary <- paste0(file, ".tmp")
    ok <- tryCatch({
      .Call(C_corvaneShardSaveCodes, state$shards[[j]], temporary)
      file.rename(temporary, file)
    }, error = function(e) {
      unlink(temporary)
      stop(e)
    })
    if (!ok) {
      unlink(temporary)
      stop(sprintf("could not write \"%s\".", file), call. = FALSE)
    }
  }
  saved <- TRUE
  invisible(NULL)
}

worker_load_codes <- function(key, dir, n, shards) {
  state <- get(key, envir = shard_registry)
  for (j in seq_along(state$shards)) {
    .Call(C_corvaneShardLoadCodes, state$shards[[j]],
          file.path(dir, sprintf("shard-%d-%d.codes", shards[[j]], n)))
  }
  invisible(NULL)
}
