# Where a training's shards live: on the nodes of an R parallel cluster (each
# node keeps a contiguous group of shards for the whole training), or in this
# process. Every step sends one call to each node and reads the replies in
# node order, so each shard's part is placed by its index, never by arrival.
# A node that fails or dies ends the call with an error naming it and the
# iteration; an interrupt stops the nodes' current work (by a signal to nodes
# on this host) and brings every node back in step; either way the shards are
# closed on every node that still answers.

# The nodes of a cluster (or this process, for NULL), each loading this package
# from the driver's libraries and saying who it is.
node_pool <- function(cluster) {
  pool <- new.env(parent = emptyenv())
  pool$key <- basename(tempfile("corvane-shards-"))
  pool$cluster <- cluster
  pool$iteration <- 0L
  # Bytes to and from the nodes, by the step they served.
  pool$traffic <- matrix(0, 2L, 4L, dimnames = list(c("sent", "received"),
                                                   c("coding", "dictionary", "classifier",
                                                     "other")))
  pool$opened <- FALSE
  pool$active <- if (is.null(cluster)) 1L else seq_along(cluster)
  pool$release <- function() invisible()
  if (!is.null(cluster)) {
    pinned <- pin_nodes(cluster)
    pool$cluster <- pinned$nodes
    pool$release <- pinned$release
    # The driver's libraries come first; a worker that has loaded another build
    # already, or finds only another, is refused before it is used.
    here <- function(paths, driver, build_of) {
      .libPaths(unique(c(paths, .libPaths())))
      ns <- loadNamespace("corvane")
      mine <- build_of(getNamespaceInfo(ns, "path"))
      if (!identical(mine, driver$build)) {
        stop(sprintf(paste0("it runs corvane %s from \"%s\", this process corvane %s from ",
                            "\"%s\": install this build where every worker loads it ",
                            "(and restart workers that loaded another)."),
                     mine, getNamespaceInfo(ns, "path"), driver$build, driver$path),
             call. = FALSE)
      }
      get("worker_listen", envir = ns)()
      c(pid = Sys.getpid(), host = Sys.info()[["nodename"]])
    }
    environment(here) <- baseenv()
    path <- getNamespaceInfo(topenv(), "path")
    driver <- list(build = package_build(path), path = path)
    ids <- tryCatch(pool_run(pool, here, rep(list(list(.libPaths(), driver, package_build)),
                                             length(cluster)),
                             keyed = FALSE, what = "while starting"),
                    error = function(e) {
                      pool$release()
                      stop(e)
                    })
    driver_no_delay(pool$cluster)
    pool$pids <- as.integer(vapply(ids, `[[`, "", "pid"))
    pool$hosts <- vapply(ids, `[[`, "", "host")
  }
  pool
}

# The driver's sockets to the nodes send without Nagle's algorithm, as the
# workers' do (worker_no_delay): a call of a few kilobytes would wait 40 ms for
# a delayed acknowledgement. A socket the driver accepted ("<-host:port") is
# known by its local port, one it opened by its peer's.
driver_no_delay <- function(nodes) {
  ends <- unique(unlist(lapply(nodes, function(node) {
    if (inherits(node$con, "sockconn")) summary(node$con)$description
  })))
  set <- vapply(ends, function(where) {
    port <- suppressWarnings(as.integer(sub("^.*:", "", where)))
    if (is.na(port)) 0L else .Call(C_corvaneNoDelay, port, startsWith(where, "<-"))
  }, 0L)
  # How many sockets now send without it.
  invisible(sum(set))
}

# What tells builds of the package apart: its version and the source package
# it was installed from (installs of one source package on several hosts are
# one build), or, installed from a directory, when it was installed.
package_build <- function(path) {
  desc <- read.dcf(file.path(path, "DESCRIPTION"), fields = c("Version", "Packaged", "Built"))
  stamp <- if (!is.na(desc[1L, "Packaged"])) {
    paste("packaged", sub(";.*", "", desc[1L, "Packaged"]))
  } else {
    paste("installed", sub(";[^;]*$", "", sub("^[^;]*;[^;]*; ", "", desc[1L, "Built"])))
  }
  sprintf("%s (%s)", desc[1L, "Version"], stamp)
}
environment(package_build) <- baseenv()

open_shard_pool <- function(shards, cluster) {
  pool <- node_pool(cluster)
  S <- n_shards(shards)
  nodes <- if (is.null(cluster)) 1L else length(cluster)
  pool$groups <- if (nodes == 1L) list(seq_len(S)) else parallel::splitIndices(S, nodes)
  pool$active <- which(lengths(pool$groups) > 0L)
  sources <- lapply(pool$groups, function(g) {
    lapply(g, function(i) {
      if (!is.null(shards$files)) list(file = shards$files[[i]]) else
        list(documents = shards$parts[[i]]$documents)
    })
  })
  pool$opened <- TRUE
  # The caller closes the pool it gets; one that fails to open closes itself.
  info <- tryCatch(
    unlist(pool_run(pool, worker_read, lapply(sources, list), what = "while reading"),
           recursive = FALSE),
    error = function(e) {
      close_shard_pool(pool)
      stop(e)
    })
  pool$shard_docs <- vapply(info, `[[`, integer(1), "nd")
  pool$nd <- sum(pool$shard_docs)
  pool$shard_V <- vapply(info, `[[`, numeric(1), "V")
  pool$V <- max(pool$shard_V)
  if (!is.null(shards$files) && !is.null(shards$vocab) && pool$V > length(shards$vocab)) {
    close_shard_pool(pool)
    corvane_stop(paste0("corpus file \"%s\" has term ids beyond the vocabulary of %d terms ",
                        "(ids count from 0): it holds id %.0f."),
                 shards$files[[which.max(pool$shard_V)]], length(shards$vocab), pool$V - 1)
  }
  pool$tokens <- unlist(lapply(info, `[[`, "tokens"), use.names = FALSE)
  pool$words <- vapply(info, `[[`, numeric(1), "words")
  pool$extremes <- lapply(info, `[[`, "extremes")
  pool$fingerprints <- vapply(info, `[[`, "", "fingerprint")
  pool$file_labels <- if (!is.null(shards$files)) {
    unlist(lapply(info, `[[`, "labels"), use.names = FALSE)
  }
  pool$names <- if (is.null(shards$files)) {
    names <- unlist(lapply(shards$parts, function(p) {
      if (is.null(p$names)) rep("", length(p$documents)) else p$names
    }))
    if (all(names == "")) NULL else names
  }
  pool$first <- cumsum(c(0L, pool$shard_docs))[seq_len(S)]
  pool
}

# Opens the native shards on every node: the vocabulary's size, the native
# settings (by name) and each shard's labels (ids from 0, or NULL).
start_shard_pool <- function(pool, settings, ids) {
  # In this process the native training opens the shards itself.
  if (is.null(pool$cluster)) return(invisible(pool))
  args <- lapply(pool$groups, function(g) {
    labels <- if (!is.null(ids)) {
      lapply(g, function(i) ids[pool$first[i] + seq_len(pool$shard_docs[i])])
    }
    list(pool$V, settings[native_setting_names], labels)
  })
  # Each node's terms: it is sent only their columns of the dictionary.
  pool$columns <- vector("list", length(pool$groups))
  pool$columns[pool$active] <- pool_run(pool, worker_open, args, what = "while setting up")
  invisible(pool)
}

# The columns of the dictionary (K x V) that node i's shards have terms for:
# the others are never read there.
node_dictionary <- function(pool, beta, i) {
  columns <- pool$columns[[i]]
  list(columns = columns, values = beta[, columns, drop = FALSE])
}

close_shard_pool <- function(pool) {
  if (!isTRUE(pool$opened)) return(invisible())
  pool$opened <- FALSE
  try(pool_run(pool, worker_close, rep(list(list()), length(pool$groups)), what = "closing",
               quiet = TRUE), silent = TRUE)
  pool$release()
  invisible()
}

# The calls the native driver makes: each returns one part per shard, in order.
# In this process, the shards' documents instead: the native training holds them.
shard_calls <- function(pool, L) {
  if (is.null(pool$cluster)) {
    return(lapply(get(pool$key, envir = shard_registry)$parts, `[[`, "documents"))
  }
  per_shard <- per_shard_list
  list(
    code = function(beta, eta, eta_offset, mu, C, lossaug, keep) {
      pool$iteration <- pool$iteration + 1L
      # The duals and labels go out only when the driver has new ones (at the
      # start, after a resume): the shards keep their own.
      args <- lapply(seq_along(pool$groups), function(node) {
        rows <- lapply(pool$groups[[node]], function(i) {
          if (is.null(mu)) return(list(mu = NULL, lossaug = NULL))
          docs <- pool$first[i] + seq_len(pool$shard_docs[i])
          list(mu = mu[as.vector(outer(seq_len(L), (docs - 1L) * L, `+`))],
               lossaug = lossaug[docs])
        })
        list(node_dictionary(pool, beta, node), eta, eta_offset, C, rows, keep)
      })
      per_shard(pool_run(pool, worker_code, args, kind = "coding"))
    },
    # The classifier step: each shard makes its examples from its codes, adds
    # its share of every joint constraint and keeps its duals.
    classifier_start = function() {
      per_shard(pool_run(pool, worker_classifier_start, rep(list(list()), length(pool$groups)),
                         kind = "classifier"))
    },
    classifier_search = function(w, query, live) {
      list(pool_tree_sum(pool, worker_classifier_search,
                         rep(list(list(w, query, live)), length(pool$groups)), add_shares,
                         kind = "classifier"))
    },
    classifier_finish = function(records, alphas, k, n) {
      pool_run(pool, worker_classifier_finish,
               rep(list(list(records, alphas, k, n)), length(pool$groups)), kind = "classifier")
      invisible(NULL)
    },
    augment = function(eta, eta_offset) {
      pool_run(pool, worker_augment, rep(list(list(eta, eta_offset)), length(pool$groups)),
               kind = "classifier")
      invisible(NULL)
    },
    coupling = function() {
      per_shard(pool_run(pool, worker_coupling, rep(list(list()), length(pool$groups))))
    },
    evaluate = function(beta) {
      args <- lapply(seq_along(pool$groups), function(node) list(node_dictionary(pool, beta, node)))
      list(pool_tree_sum(pool, worker_evaluate, args, add_parts, kind = "dictionary"))
    },
    word_topics = function() {
      per_shard(pool_run(pool, worker_word_topics, rep(list(list(FALSE)), length(pool$groups))))
    },
    save_codes = function(dir, n) {
      # A node that fails leaves the files of the others, which it cannot remove.
      saved <- FALSE
      on.exit(if (!saved) unlink(checkpoint_codes(dir, seq_along(pool$shard_docs), n)))
      pool_run(pool, worker_save_codes, lapply(pool$groups, function(g) list(dir, n, g)),
               what = sprintf("saving the checkpoint of iteration %d", n))
      saved <- TRUE
      invisible(NULL)
    },
    load_codes = function(dir, n) {
      pool_run(pool, worker_load_codes, lapply(pool$groups, function(g) list(dir, n, g)),
               what = sprintf("loading the checkpoint of iteration %d", n))
    })
}

# The settings prediction codes with.
prediction_settings <- function(settings) {
  settings[c("initial_c", "lambda", "rho", "nfolds", "delta_ell", "em_max_iter", "em_convergence",
             "svm_alg_type", "predict_passes", "predict_convergence")]
}

# The classifier as fit_classifier() makes it, where the shards are: the
# training documents coded as prediction codes them and kept there, the
# classifier retrained on them (each shard searching its own, the shares added
# in shard order) unless classifier = "training", and the fit from each
# document's predicted class.
pool_fit_classifier <- function(pool, model_list, labels, settings, classifier) {
  ids <- lapply(pool$groups, function(g) {
    lapply(g, function(i) labels$ids[pool$first[i] + seq_len(pool$shard_docs[i])])
  })
  args <- lapply(seq_along(pool$groups), function(node) {
    list(model_list, prediction_settings(settings), ids[[node]])
  })
  sizes <- per_shard_list(pool_run(pool, worker_prediction_examples, args,
                                   what = "while coding the training documents"))
  if (classifier == "prediction") {
    type <- if (settings$svm_alg_type == 0L) 0L else 2L
    sizes_of <- model_sizes(model_list)
    shared <- list(labels$ids, sizes_of[["L"]], sizes_of[["K"]], settings$initial_c,
                   settings$delta_ell, settings$classifier_epsilon, type)
    # In this process the parts are at hand: one native call adds their shares.
    if (is.null(pool$cluster)) {
      parts <- lapply(get(pool$key, envir = shard_registry)$prediction, `[[`, "part")
      fit <- call_native(C_corvaneClassifierParts, c(list(parts), shared))
    } else {
      fit <- call_native(C_corvaneClassifierShards,
                         c(list(pool_retrain_calls(pool, sizes), pool$shard_docs), shared))
    }
    model_list <- with_classifier(model_list, fit$eta, fit$offset, fit$objective)
  }
  predicted <- unlist(per_shard_list(pool_run(pool, worker_predicted_classes,
                                              rep(list(list(model_list)), length(pool$groups)),
                                              what = "while scoring the training documents")),
                      use.names = FALSE)
  list(model = model_list, fit = fit_of_predictions(predicted, labels$ids, length(labels$levels)))
}

# The calls corvaneClassifierShards makes to the nodes' kept prediction codes.
pool_retrain_calls <- function(pool, sizes) {
  list(
    classifier_start = function() sizes,
    classifier_search = function(w, query, live) {
      list(pool_tree_sum(pool, worker_retrain_search,
                         rep(list(list(w, query, live)), length(pool$groups)), add_shares,
                         what = "while retraining the classifier", kind = "classifier"))
    },
    classifier_finish = function(records, alphas, k, n) invisible(NULL))
}

per_shard_list <- function(parts) unlist(parts, recursive = FALSE)

# The shards' parts added in the shard tree: fun(key, args[[node]]..., cover,
# group) on each node adds the whole subtrees (`cover`) of its shards (`group`),
# the rest of the tree is added here, with add(left, right).
pool_tree_sum <- function(pool, fun, args, add, ...) {
  S <- length(pool$shard_docs)
  covers <- lapply(pool$groups, function(g) {
    if (length(g) == 0L) list() else tree_cover(g[[1L]] - 1L, g[[length(g)]], 0L, S)
  })
  args <- lapply(seq_along(pool$groups), function(node) {
    c(args[[node]], list(covers[[node]], pool$groups[[node]]))
  })
  sums <- unlist(pool_run(pool, fun, args, ...), recursive = FALSE)
  names(sums) <- vapply(unlist(covers[pool$active], recursive = FALSE), tree_key, "")
  tree_part(0L, S, function(lo, hi) sums[[tree_key(c(lo, hi))]], add)
}

# A node's sums of the subtrees `cover`, from the parts part(j) of its shards
# (`group`: their places in the shard list, from 1; j the place on the node).
node_tree_sums <- function(cover, group, part, add) {
  leaf <- function(lo, hi) if (hi - lo > 1L) NULL else part(lo + 2L - group[[1L]])
  lapply(cover, function(range) tree_part(range[[1L]], range[[2L]], leaf, add))
}

# Two shares of a joint constraint added as the native sums add them.
add_shares <- function(a, b) list(lhs = a$lhs + b$lhs, rhs = a$rhs + b$rhs)

# The shard tree (src/model/shard_tree.h): [lo, hi) of the shard list, from 0,
# splits at lo + (hi - lo) %/% 2. The largest subtrees inside shards [a, b):
tree_cover <- function(a, b, lo, hi) {
  if (b <= lo || hi <= a) return(list())
  if (a <= lo && hi <= b) return(list(c(lo, hi)))
  mid <- lo + (hi - lo) %/% 2L
  c(tree_cover(a, b, lo, mid), tree_cover(a, b, mid, hi))
}

tree_key <- function(range) paste(range, collapse = ":")

# The sum of subtree [lo, hi): known(lo, hi) gives it where it is at hand.
tree_part <- function(lo, hi, known, add = add_parts) {
  if (!is.null(part <- known(lo, hi))) return(part)
  mid <- lo + (hi - lo) %/% 2L
  add(tree_part(lo, mid, known, add), tree_part(mid, hi, known, add))
}

# Two gradient parts, each the rows of its own terms, added as the whole
# gradients would be (src/bridge/shard_entry.cpp).
add_parts <- function(a, b) .Call(C_corvaneAddParts, a, b)

# Prediction codes and scores of documents split across the nodes in
# contiguous chunks, put back together in input order.
pool_code_documents <- function(cluster, model_list, documents, settings, passes, convergence) {
  pool <- node_pool(cluster)
  on.exit(pool$release())
  # splitIndices() gives fewer chunks than nodes when there are fewer documents.
  chunks <- parallel::splitIndices(length(documents), length(cluster))
  chunks <- c(chunks, rep(list(integer()), length(cluster) - length(chunks)))
  used <- which(lengths(chunks) > 0L)
  pool$active <- used
  args <- lapply(seq_along(cluster), function(i) {
    list(model_list, documents[chunks[[i]]], settings, passes, convergence)
  })
  parts <- pool_run(pool, worker_code_documents, args, keyed = FALSE, nodes = used,
                    what = "while predicting")
  list(scores = do.call(rbind, lapply(parts, `[[`, "scores")),
       codes = do.call(rbind, lapply(parts, `[[`, "codes")))
}

# What a payload weighs on the wire, near enough: 8 bytes a double, 4 an integer.
payload_bytes <- function(x) {
  if (is.list(x)) return(sum(vapply(x, payload_bytes, numeric(1))))
  if (is.double(x)) return(8 * length(x))
  if (is.integer(x) || is.logical(x)) return(4 * length(x))
  0
}

# fun(key, args[[node]]...) on every node with shards (every node when not
# keyed); the nodes' values in node order.
pool_run <- function(pool, fun, args, keyed = TRUE, what = NULL, quiet = FALSE,
                     nodes = if (keyed) pool$active else seq_along(args), kind = "other") {
  full <- function(i) if (keyed) c(list(pool$key), args[[i]]) else args[[i]]
  where <- if (is.null(what)) sprintf("at iteration %d", pool$iteration) else what
  if (is.null(pool$cluster)) {
    return(lapply(nodes, function(i) do.call(fun, full(i))))
  }
  for (i in nodes) pool$traffic["sent", kind] <- pool$traffic["sent", kind] + payload_bytes(args[[i]])
  values <- vector("list", length(nodes))
  failure <- NULL
  lost <- function(i, e) {
    failure <<- failure %||% sprintf("worker %d%s stopped answering %s (%s)", i,
                                     node_label(pool, i), where, conditionMessage(e))
    pool$active <- setdiff(pool$active, i)
  }
  # However the call ends (an interrupt, a time limit, an error), nodes whose
  # reply is still due are stopped and brought back in step.
  pending <- integer()
  on.exit(resync_nodes(pool, pending))
  for (i in nodes) {
    tryCatch({
      send_node_call(pool$cluster[[i]], fun, full(i))
      pending <- c(pending, i)
    }, error = function(e) lost(i, e))
  }
  for (n in seq_along(nodes)) {
    i <- nodes[[n]]
    if (!i %in% pending) next
    reply <- tryCatch(receive_node_reply(pool$cluster[[i]]), error = function(e) {
      # A time limit of this process is no fault of the worker's.
      if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
      e
    })
    pending <- setdiff(pending, i)
    if (inherits(reply, "error")) {
      lost(i, reply)
    } else if (!isTRUE(reply$success)) {
      failure <- failure %||% sprintf("worker %d%s failed %s: %s", i, node_label(pool, i),
                                      where, sub("[[:space:]]+$", "", as.character(reply$value)))
    } else {
      values[[n]] <- reply$value
      pool$traffic["received", kind] <- pool$traffic["received", kind] +
        payload_bytes(reply$value)
    }
  }
  if (!is.null(failure)) {
    if (quiet) return(invisible())
    corvane_stop("%s", failure)
  }
  values
}

node_label <- function(pool, i) {
  if (is.null(pool$hosts) || length(pool$hosts) < i) return("")
  sprintf(" (%s, pid %d)", pool$hosts[[i]], pool$pids[[i]])
}

# A message goes out and comes in whole: an interrupt or a time limit in the
# middle would leave half of it in the socket and the node out of step for
# good. So R defers both, and the signal itself is held off the transfer (it
# would end a read or write part-way); the wait for a reply stays interruptible.
whole_message <- function(expr) {
  .Call(C_corvaneHoldInterrupts, TRUE)
  on.exit(.Call(C_corvaneHoldInterrupts, FALSE))
  suspendInterrupts(expr)
}

send_node_call <- function(node, fun, args) {
  if (inherits(node, "corvane_node")) {
    return(whole_message(serialize(list(fun = fun, args = args), node$con, xdr = FALSE)))
  }
  send <- utils::getFromNamespace("sendCall", "parallel")
  whole_message(send(node, fun, args))
}

# A reply as parallel's and snow's nodes give it: a list of success and value.
receive_node_reply <- function(node) {
  if (inherits(node, "corvane_node")) {
    while (!socketSelect(list(node$con), timeout = 0.25)) {}
    return(whole_message(unserialize(node$con)))
  }
  receive <- utils::getFromNamespace("recvData", "parallel")
  if (inherits(node$con, "sockconn")) {
    while (!socketSelect(list(node$con), timeout = 0.25)) {}
  }
  whole_message(receive(node))
}

# After an interrupt (or any other early end): the nodes still working are
# sent a stop request (those on this host, by SIGUSR2: see worker_listen), then each is sent a marked call and read
# until its reply comes: a reply of the stopped work that arrived before the
# signal is dropped. A node that does not answer is given up.
resync_nodes <- function(pool, pending) {
  if (length(pending) == 0L) return(invisible())
  this_host <- Sys.info()[["nodename"]]
  for (i in pending) {
    if (!is.null(pool$hosts) && identical(pool$hosts[[i]], this_host)) {
      tools::pskill(pool$pids[[i]], tools::SIGUSR2)
    }
  }
  Sys.sleep(0.2)
  for (i in pending) {
    mark <- paste0("sync-", pool$key, "-", i)
    echo <- function(mark) mark
    environment(echo) <- baseenv()
    ok <- tryCatch({
      send_node_call(pool$cluster[[i]], echo, list(mark))
      repeat {
        reply <- receive_node_reply(pool$cluster[[i]])
        if (identical(reply$value, mark)) break
      }
      TRUE
    }, error = function(e) FALSE)
    if (!ok) {
      pool$active <- setdiff(pool$active, i)
      # What arrives from it can no longer be read as messages.
      corvane_warning(sprintf(paste0("worker %d%s is out of step with this process after the stop ",
                                     "(an R time limit can end a read part-way): stop the cluster and ",
                                     "make a new one."), i, node_label(pool, i)))
    }
  }
  invisible()
}

check_cluster <- function(cluster) {
  if (is.null(cluster) || inherits(cluster, "cluster")) return(invisible())
  corvane_stop("cluster must be NULL or a cluster from parallel::makeCluster(); got %s.",
               describe_class(cluster))
}
