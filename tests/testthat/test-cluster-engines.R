# Every cluster engine with parallel's node interface trains the bits of one
# process, predicts what one process predicts and names a worker that dies.
# Each engine runs in a child process: MPI and mirai's daemons outlive a test
# that fails half-way, and MPI can be started only once per process.

engines <- list(
  list(name = "PSOCK", needs = "parallel",
       kill = TRUE,
       make = "cl <- parallel::makePSOCKcluster(2L)", stop = "parallel::stopCluster(cl)"),
  list(name = "mirai", needs = "mirai",
       kill = TRUE,
       make = "cl <- mirai::make_cluster(2L)", stop = "mirai::stop_cluster(cl)"),
  # MPI's runtime ends the whole job when one of its processes dies.
  list(name = "MPI", needs = c("snow", "Rmpi"), kill = FALSE,
       make = "cl <- snow::makeMPIcluster(2L)",
       # snow::stopCluster() waits for ever in Open MPI's disconnect here.
       stop = paste("for (node in cl) snow:::stopNode(node); Sys.sleep(0.5);",
                    "Rmpi::mpi.comm.free(1); Rmpi::mpi.finalize()")))

engine_script <- function(engine) {
  c("set.seed(7)",
    "docs <- lapply(rep(0:2, 40), function(t) {",
    "  p <- rep(0.001, 30); p[t * 10 + 1:10] <- 1",
    "  n <- tabulate(sample.int(30L, 60L, TRUE, p), 30L)",
    "  rbind(which(n > 0L) - 1L, n[n > 0L])",
    "})",
    "y <- factor(rep(c('north', 'south', 'west'), 40))",
    "shards <- corvane_shards(split(docs[1:90], cut(1:90, 4L, labels = FALSE)))",
    "fit <- function(cl) {",
    "  set.seed(11)",
    "  suppressWarnings(corvane(shards, y[1:90], ntopics = 3L, em_max_iter = 4L,",
    "                          em_convergence = -1, var_max_iter = 10L, verbose = FALSE,",
    "                          cluster = cl))",
    "}",
    "decided <- function(m) list(Filter(Negate(is.character), unclass(m$model)), m$codes,",
    "                            m$trace$objective)",
    "here <- fit(NULL)",
    engine$make,
    "there <- fit(cl)",
    "cat('same model:', identical(decided(there), decided(here)), '\\n')",
    "cat('accuracy:', here$fit$accuracy > 0.95, '\\n')",
    "new <- docs[91:120]",
    "cat('same scores:', identical(predict(here, new, type = 'scores', cluster = cl),",
    "                              predict(here, new, type = 'scores')), '\\n')",
    if (engine$kill) c(
      "pool <- corvane:::node_pool(cl)",
      "victim <- pool$pids[[2L]]",
      "pool$release()",
      # From a shell, not a fork: a forked copy of a process with mirai's threads can crash.
      "system(sprintf('(sleep 2; kill -9 %d) >/dev/null 2>&1 &', victim))",
      "err <- tryCatch({",
      "  corvane(shards, ntopics = 8L, em_max_iter = 100000L, em_convergence = -1,",
      "          verbose = FALSE, cluster = cl)",
      "  'trained'",
      "}, error = conditionMessage)",
      "cat('dead worker:', grepl(sprintf('^worker [0-9] \\\\(.*pid %d\\\\) stopped answering', victim),",
      "                          err), '\\n')",
      "cat('its message', err, '\\n')"),
    sprintf("try({ %s }, silent = TRUE)", engine$stop))
}

test_that("PSOCK, mirai and MPI clusters train and predict as one process", {
  skip_on_cran()
  for (engine in engines) {
    present <- all(vapply(engine$needs, requireNamespace, logical(1), quietly = TRUE))
    # CI installs every engine: there a missing one is a fault, not a skip.
    if (identical(Sys.getenv("CI"), "true")) expect_true(present, info = engine$name)
    if (!present) next
    out <- run_child(engine_script(engine),
                     shell_prefix = "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                     timeout = 120)
    lines <- grep(":", trimws(out), value = TRUE)
    expect_identical(lines[grepl("^(same|accuracy|dead)", lines)],
                     c("same model: TRUE", "accuracy: TRUE", "same scores: TRUE",
                       if (engine$kill) "dead worker: TRUE"), info = paste(engine$name, paste(out, collapse = "\n")))
  }
})
