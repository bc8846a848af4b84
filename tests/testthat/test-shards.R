# Training on shards: in this process or on a local PSOCK cluster, the same
# list of shards gives the same model bits whatever the layout of workers;
# prediction on a cluster equals one machine; a dead worker ends the call
# cleanly; a checkpoint resumes to the uninterrupted model.

skip_if_not_installed("parallel")

shard_corpus <- function() {
  s <- synthetic_corpus(120L)
  s$classes <- factor(c("north", "south", "west")[s$labels + 1L])
  s$shards <- corvane_shards(split(s$documents, rep(1:4, each = 30L)))
  s
}

# Unsupervised, and supervised with each coupling of the classifier.
configurations <- list(list(supervised = FALSE, primal_svm = TRUE),
                       list(supervised = TRUE, primal_svm = TRUE),
                       list(supervised = TRUE, primal_svm = FALSE))

fit_shards <- function(x, y, supervised, ..., em_max_iter = 4L) {
  set.seed(11)
  few_iterations(corvane(x, y, supervised = supervised, ntopics = 3L, em_max_iter = em_max_iter,
                         em_convergence = -1, var_max_iter = 10L, verbose = FALSE, ...))
}

# Everything a training decides; the trace's classifier seconds are wall time.
decided <- function(m) {
  list(stable_parts(m), m$codes, m$trace[c("iteration", "objective", "change", "loss")], m$fit,
       m$iterations)
}

# R CMD check allows two processes besides its own.
n_workers <- function(want) if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else want

local_cluster <- function(n, env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(n)
  # A cluster that lost a worker cannot be stopped in full: its connections are
  # closed one by one.
  withr::defer({
    for (node in cl) try(parallel::stopCluster(structure(list(node), class = class(cl))),
                         silent = TRUE)
    for (node in cl) try(close(node$con), silent = TRUE)
  }, envir = env)
  cl
}

# What the driver sends to the nodes and gets back, traced: tracer(fun, args)
# before each call goes out, reply(value) as each reply comes in.
trace_nodes <- function(tracer = function(fun, args) NULL, reply = function(value) NULL,
                        env = parent.frame()) {
  ns <- asNamespace("corvane")
  suppressMessages({
    trace("send_node_call", where = ns, print = FALSE, tracer = bquote(.(tracer)(fun, args)))
    trace("receive_node_reply", where = ns, print = FALSE,
          exit = bquote(.(reply)(returnValue()$value)))
  })
  withr::defer(untrace_nodes(), envir = env)
}
untrace_nodes <- function() {
  ns <- asNamespace("corvane")
  for (f in c("send_node_call", "receive_node_reply")) {
    if (inherits(get(f, ns), "functionWithTrace")) suppressMessages(untrace(f, where = ns))
  }
}

test_that("one shard trains the model of the whole corpus, bit for bit", {
  s <- shard_corpus()
  for (cfg in configurations) {
    whole <- fit_shards(s$documents, s$classes, cfg$supervised, primal_svm = cfg$primal_svm)
    one <- fit_shards(corvane_shards(list(s$documents)), s$classes, cfg$supervised,
                      primal_svm = cfg$primal_svm)
    expect_identical(decided(one), decided(whole))
  }
})

test_that("four shards give the same model in one process and on clusters of 3 and 2 workers", {
  s <- shard_corpus()
  three <- local_cluster(n_workers(3L))
  two <- local_cluster(2L)
  for (cfg in configurations) {
    fit <- function(...) {
      fit_shards(s$shards, s$classes, cfg$supervised, primal_svm = cfg$primal_svm, ...)
    }
    here <- fit()
    on_three <- fit(cluster = three)
    on_two <- fit(cluster = two)
    expect_identical(decided(on_three), decided(here))
    expect_identical(decided(on_two), decided(here))
    # A real model: the three classes' favourite terms, the classes told apart.
    expect_gt(here$fit$accuracy, 0.95)
  }
  # Nothing of the trainings is left on the workers.
  expect_length(unlist(parallel::clusterEvalQ(three, ls(corvane:::shard_registry))), 0L)
})

test_that("plain inputs on a cluster are cut into shards that do not depend on the workers", {
  s <- shard_corpus()
  dtm <- Matrix::sparseMatrix(
    i = rep(seq_along(s$documents), vapply(s$documents, ncol, integer(1))),
    j = unlist(lapply(s$documents, function(d) d[1L, ])) + 1L,
    x = unlist(lapply(s$documents, function(d) d[2L, ])), dims = c(120L, 30L),
    dimnames = list(sprintf("doc%03d", 1:120), sprintf("term%02d", 1:30)))
  two <- local_cluster(2L)
  three <- local_cluster(n_workers(3L))
  fit <- function(x, ...) fit_shards(x, s$classes, TRUE, ...)
  # The matrix's document names aside.
  same <- function(a, b) {
    a$codes <- unname(a$codes)
    b$codes <- unname(b$codes)
    expect_identical(decided(a), decided(b))
  }
  here <- fit(s$shards)
  for (x in list(s$documents, dtm)) {
    on_two <- fit(x, cluster = two, shards = 4L)
    same(on_two, here)
    same(fit(x, cluster = three, shards = 4L), here)
    expect_identical(on_two$shards$count, 4L)
  }
  # The same cut in this process; names and terms kept.
  local <- fit(dtm, shards = 4L)
  same(local, here)
  expect_identical(rownames(local$codes), rownames(dtm))
  expect_identical(local$vocab, colnames(dtm))
  # By size: this corpus is one shard, which is the model of the whole corpus.
  auto <- fit(s$documents, cluster = two)
  expect_identical(auto$shards$count, 1L)
  same(auto, fit(s$documents))
})

test_that("on a cluster the classifier step runs where the codes are", {
  s <- shard_corpus()
  cl <- local_cluster(2L)
  # Every call the pool makes with its replies, node by node: the calls go out
  # to every node, then the replies come in, in node order.
  sent <- list()
  replies <- list()
  trace_nodes(function(fun, args) sent[[length(sent) + 1L]] <<- list(fun = fun, args = args),
              function(value) replies[[length(replies) + 1L]] <<- list(value))
  m <- fit_shards(s$shards, s$classes, TRUE, cluster = cl)
  untrace_nodes()
  calls <- lapply(seq_along(sent), function(i) c(sent[[i]], list(value = replies[[i]][[1L]])))
  calls <- lapply(unname(split(calls, (seq_along(calls) + 1L) %/% 2L)), function(pair) {
    list(fun = pair[[1L]]$fun, args = lapply(pair, `[[`, "args"),
         value = lapply(pair, `[[`, "value"))
  })
  of <- function(fun) Filter(function(call) identical(call$fun, fun), calls)
  coding <- of(corvane:::worker_code)
  searches <- of(corvane:::worker_classifier_search)
  expect_gt(length(searches), 0L)
  # The codes come to the driver once, in the pass after the loop; the duals and
  # labels go out once, with the first pass.
  parts <- function(call) unlist(call$value, recursive = FALSE)
  # A shard's codes, in any form: its 30 documents by the 3 topics.
  holds_codes <- function(x) {
    if (is.list(x)) return(any(vapply(x, holds_codes, TRUE)))
    is.matrix(x) && identical(sort(dim(x)), c(3L, 30L))
  }
  # (The dictionary step's gradient rows, K by the 30 terms, are no codes.)
  with_codes <- vapply(calls, function(call) {
    !identical(call$fun, corvane:::worker_evaluate) && holds_codes(call$value)
  }, TRUE)
  last_pass <- max(which(vapply(calls, function(call) identical(call$fun, corvane:::worker_code),
                                TRUE)))
  expect_identical(which(with_codes), last_pass)
  expect_gt(length(of(corvane:::worker_retrain_search)), 0L)
  with_duals <- vapply(coding, function(call) any(vapply(call$args, function(node)
    any(!vapply(node[[6L]], function(row) is.null(row$mu), TRUE)), TRUE)), TRUE)
  expect_identical(which(with_duals), 1L)
  # A search sends the weights and gets back one K x L sum from each node, that
  # of its two shards.
  K <- 3L
  L <- nlevels(s$classes)
  for (call in searches) {
    expect_length(call$args[[1L]][[2L]], K * L + 1L)
    expect_identical(lengths(call$value), c(1L, 1L))
    expect_identical(vapply(parts(call), function(p) length(p$lhs), 1L), rep(K * L, 2L))
  }
  expect_gt(m$fit$accuracy, 0.95)
})

test_that("a cluster's sockets send without Nagle's algorithm at both ends", {
  # Else a message of a few kilobytes waits 40 ms for a delayed acknowledgement.
  cl <- local_cluster(2L)
  expect_identical(unlist(parallel::clusterCall(cl, function() corvane:::worker_no_delay())),
                   c(1L, 1L))
  expect_identical(corvane:::driver_no_delay(cl), 2L)
})

test_that("a worker that dies or fails in the classifier step is named", {
  skip_on_os("windows")
  s <- shard_corpus()
  cl <- local_cluster(2L)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  # Failing: the second worker's search routine is not there.
  parallel::clusterCall(cl[2L], function() {
    ns <- asNamespace("corvane")
    unlockBinding("C_corvaneShardClassifierSearch", ns)
    assign("C_corvaneShardClassifierSearch", "no_search_here", envir = ns)
    invisible()
  })
  expect_error(fit_shards(s$shards, s$classes, TRUE, cluster = cl),
               sprintf("worker 2 \\(.*pid %d\\) failed at iteration 1: .*no_search_here",
                       pids[2L]))
  expect_length(unlist(parallel::clusterEvalQ(cl, ls(corvane:::shard_registry))), 0L)
  # Dying: killed as the first search goes out.
  cl <- local_cluster(2L)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  kill <- function(fun, args) {
    if (identical(fun, corvane:::worker_classifier_search) && tools::pskill(pids[2L], 0L)) {
      tools::pskill(pids[2L], tools::SIGKILL)
      Sys.sleep(0.5)
    }
  }
  trace_nodes(kill)
  expect_error(fit_shards(s$shards, s$classes, TRUE, cluster = cl),
               sprintf("worker 2 \\(.*pid %d\\) stopped answering at iteration 1 ", pids[2L]))
  untrace_nodes()
  expect_length(unlist(parallel::clusterEvalQ(cl[1L], ls(corvane:::shard_registry))), 0L)
  # The n-slack learner needs every code at once: refused on a cluster, in words.
  expect_error(fit_shards(s$shards, s$classes, TRUE, cluster = cl[1L], svm_alg_type = 0L),
               "svm_alg_type = 0 \\(the n-slack learner\\) needs every code in one process")
})

test_that("shards in files train as the same shards in memory", {
  s <- shard_corpus()
  dir <- withr::local_tempdir()
  parts <- split(seq_along(s$documents), rep(1:4, each = 30L))
  files <- file.path(dir, sprintf("part%d.txt", 1:4))
  for (i in 1:4) corvane_write_corpus(s$documents[parts[[i]]], files[i], s$labels[parts[[i]]])
  cl <- local_cluster(2L)
  from_files <- fit_shards(corvane_shards(files = files), NULL, TRUE, cluster = cl)
  in_memory <- fit_shards(s$shards, factor(s$labels), TRUE)
  expect_identical(decided(from_files), decided(in_memory))
  # A file a worker cannot read fails on that worker, named; the other closes its shards.
  missing <- file.path(dir, "missing.txt")
  expect_error(fit_shards(corvane_shards(files = c(files[1:3], missing)), NULL, TRUE, cluster = cl),
               sprintf("worker 2 \\(.*\\) failed while reading: corpus file \"%s\" does not exist",
                       missing))
  expect_length(unlist(parallel::clusterEvalQ(cl, ls(corvane:::shard_registry))), 0L)
})

test_that("prediction on a cluster returns what one machine returns, in input order", {
  s <- shard_corpus()
  model <- fit_shards(s$documents[1:90], s$classes[1:90], TRUE)
  cl <- local_cluster(n_workers(3L))
  new <- s$documents[91:120]
  for (type in c("class", "scores", "codes")) {
    expect_identical(predict(model, new, type = type, cluster = cl), predict(model, new, type = type))
  }
})

test_that("a checkpoint resumes to the model of an uninterrupted training", {
  s <- shard_corpus()
  cl <- local_cluster(2L)
  for (supervised in c(FALSE, TRUE)) {
    dir <- withr::local_tempdir()
    whole <- fit_shards(s$shards, s$classes, supervised, cluster = cl, em_max_iter = 5L)
    # Stopped after three iterations, with a checkpoint there.
    fit_shards(s$shards, s$classes, supervised, cluster = cl, em_max_iter = 2L,
               checkpoint = dir, checkpoint_every = 3L)
    expect_setequal(list.files(dir), c("checkpoint.rds", sprintf("shard-%d-3.codes", 1:4)))
    resumed <- few_iterations(corvane(s$shards, s$classes, supervised = supervised, ntopics = 3L,
                                      em_max_iter = 5L, em_convergence = -1, var_max_iter = 10L,
                                      verbose = FALSE, cluster = cl,
                                      init = corvane_checkpoint(dir)))
    expect_identical(decided(resumed), decided(whole))
  }
})

test_that("a worker killed mid-training ends the call naming it, and nothing is left behind", {
  skip_on_os("windows")
  s <- synthetic_corpus(200L)
  shards <- corvane_shards(split(s$documents, rep(1:4, each = 50L)))
  cl <- local_cluster(n_workers(3L))
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  dir <- withr::local_tempdir()
  scratch_before <- list.files(tempdir())
  worker_scratch <- parallel::clusterCall(cl, function() list.files(tempdir()))
  # Killed once the checkpoint of the second iteration is in place, or after two
  # minutes all the same, so that neither the child nor the training runs on;
  # the child says whether the checkpoint was there.
  checkpoint_file <- file.path(dir, "checkpoint.rds")
  killer <- parallel::mcparallel({
    deadline <- Sys.time() + 120
    while (!file.exists(checkpoint_file) && Sys.time() < deadline) Sys.sleep(0.02)
    tools::pskill(pids[2L], tools::SIGKILL)
    file.exists(checkpoint_file)
  })
  seen <- NULL
  withr::defer(if (is.null(seen)) {
    tools::pskill(killer$pid, tools::SIGKILL)
    parallel::mccollect(killer)
  })
  expect_error(
    corvane(shards, ntopics = 8L, em_max_iter = 100000L, em_convergence = -1, verbose = FALSE,
            cluster = cl, checkpoint = dir, checkpoint_every = 2L),
    sprintf("worker 2 \\(.*pid %d\\) stopped answering (at|saving the checkpoint of) iteration [0-9]+",
            pids[2L]))
  seen <- parallel::mccollect(killer)[[1L]]
  expect_true(seen)
  # A whole checkpoint stays, no part-written file.
  expect_false(any(grepl("[.]tmp$", list.files(dir))))
  expect_identical(list.files(tempdir()), scratch_before)
  survivors <- cl[-2L]
  expect_length(unlist(parallel::clusterEvalQ(survivors, ls(corvane:::shard_registry))), 0L)
  expect_identical(parallel::clusterCall(survivors, function() list.files(tempdir())),
                   worker_scratch[-2L])
})

test_that("Ctrl-C on the driver stops the training and the workers, the cluster stays usable", {
  # In a child process, interrupted from outside as a terminal would, while its
  # nodes send their large replies (K = 60 over 1,200 documents): a read cut
  # part-way would leave a node out of step.
  out <- run_child(c(
    "set.seed(2)",
    "docs <- lapply(1:1200, function(i) { w <- sample.int(3000L, 80L) - 1L; rbind(sort(w), 1L) })",
    "shards <- corvane_shards(split(docs, rep(1:4, each = 300L)))",
    "cl <- parallel::makePSOCKcluster(2L)",
    "for (round in 1:3) {",
    "  system(sprintf('(sleep %.1f; kill -INT %d) >/dev/null 2>&1 &', 2 + round / 3, Sys.getpid()))",
    "  r <- tryCatch(corvane(shards, ntopics = 60L, em_max_iter = 100000L, em_convergence = -1,",
    "                        verbose = FALSE, cluster = cl), interrupt = function(e) 'stopped')",
    "  cat(r, '\n')",
    "  cat(unlist(parallel::clusterCall(cl, function() 'next')),",
    "      length(unlist(parallel::clusterEvalQ(cl, ls(corvane:::shard_registry)))), '\n')",
    "}",
    "parallel::stopCluster(cl)"), timeout = 120)
  out <- trimws(out)
  expect_identical(out[nzchar(out)], rep(c("stopped", "next next 0"), 3L))
})

test_that("bad shard inputs get errors in the user's words", {
  s <- shard_corpus()
  dir <- withr::local_tempdir()
  broken <- file.path(dir, "broken.txt")
  writeLines(c("2 0 1:3 4:1", "3 1 2:1 5:x 7:2"), broken)
  cases <- list(
    list(quote(corvane_shards()), "either x .* or files"),
    list(quote(corvane_shards(list())), "non-empty list of shards"),
    list(quote(corvane_shards(list(list(matrix(1:3, 1))))), "x\\[\\[1\\]\\] must be a list of 2-row"),
    list(quote(corvane(s$documents, cluster = "cl")), "cluster must be NULL or a cluster"),
    list(quote(corvane(s$documents, shards = 0)), "shards must be"),
    list(quote(corvane(s$shards, shards = 2)), "shards applies to documents"),
    list(quote(corvane(s$shards, cluster = "cl")), "cluster must be NULL or a cluster"),
    list(quote(corvane(s$documents, checkpoint = dir)), "checkpoint needs the documents in shards"),
    list(quote(corvane(corvane_shards(files = broken), verbose = FALSE)),
         "broken.txt\", document 2: words must be <term id>:<count> pairs"),
    list(quote(corvane_checkpoint(dir)), "holds no checkpoint"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]])
})

test_that("the calls to shards elsewhere keep every value they hand to R protected", {
  # Shards "elsewhere" that live in this process, through the routines a worker
  # uses; every allocation collects garbage, so an unprotected value is lost.
  s <- synthetic_corpus(6L)
  settings <- list(2L, 1L, 1, 0.1, 0.01, 1L, 10, FALSE, TRUE, 3L, 1e-4, 0L, -1, 2L)
  open <- function(docs) do.call(.Call, c(list(corvane:::C_corvaneShardOpen, docs, NULL, 30L),
                                          settings))
  held <- list(open(s$documents[1:3]), open(s$documents[4:6]))
  each <- function(routine, ...) lapply(held, function(h) .Call(routine, h, ...))
  calls <- list(
    code = function(beta, eta, eta_offset, mu, C, lossaug, keep) {
      list(.Call(corvane:::C_corvaneShardCode, held[[1]], beta, eta, eta_offset, mu[1:3], C,
                 lossaug[1:3], keep),
           .Call(corvane:::C_corvaneShardCode, held[[2]], beta, eta, eta_offset, mu[4:6], C,
                 lossaug[4:6], keep))
    },
    classifier_start = function() each(corvane:::C_corvaneShardClassifierStart),
    classifier_search = function(w, query, live) {
      shares <- each(corvane:::C_corvaneShardClassifierSearch, w, query, live)
      list(corvane:::add_shares(shares[[1]], shares[[2]]))
    },
    classifier_finish = function(records, alphas, k, n) {
      each(corvane:::C_corvaneShardClassifierFinish, records, alphas, k, n)
    },
    augment = function(eta, eta_offset) each(corvane:::C_corvaneShardAugment, eta, eta_offset),
    coupling = function() each(corvane:::C_corvaneShardCoupling),
    # One part: the two shards' added as the pool adds them.
    evaluate = function(beta) {
      parts <- lapply(held, function(h) .Call(corvane:::C_corvaneShardEvaluate, h, beta))
      list(corvane:::add_parts(parts[[1]], parts[[2]]))
    },
    word_topics = function() lapply(held, function(h) .Call(corvane:::C_corvaneShardWordTopics, h,
                                                            FALSE)))
  # A failure inside must not leave the rest of the suite under torture.
  on.exit(gctorture(FALSE), add = TRUE)
  gctorture(TRUE)
  record <- do.call(.Call, c(list(corvane:::C_corvaneTrainShards, calls, c(3L, 3L), 30L, NULL),
                             settings, list(tempdir(), NULL, FALSE, NULL, NULL, 1L)))
  gctorture(FALSE)
  expect_true(all(is.finite(record$model[[3L]])))
  expect_identical(dim(record$codes), c(6L, 2L))
})

test_that("gradient parts add as the whole gradients would, a missing term as +0", {
  part <- function(F, terms, values) list(F = F, terms = terms, gradient = matrix(values, 2L))
  a <- part(1, c(0L, 2L), c(-0, 1, -0, 3))
  b <- part(2, c(2L, 5L), c(-0, 4, -0, 6))
  sum <- corvane:::add_parts(a, b)
  expect_identical(sum$F, 3)
  expect_identical(sum$terms, c(0L, 2L, 5L))
  dense <- function(p) {
    g <- matrix(0, 2L, 6L)
    g[, p$terms + 1L] <- p$gradient
    g
  }
  # -0 + -0 stays -0 where both hold the term; -0 meets a missing term as +0.
  expect_identical(1 / dense(sum), 1 / (dense(a) + dense(b)))
  expect_identical(1 / sum$gradient[1L, ], c(Inf, -Inf, Inf))
})
