# Training on an R cluster against one process: 20 Newsgroups' training set in 8
# shards, on local PSOCK clusters of 1, 2 and 4 workers that share 8 threads
# between them (8, 4 and 2 each), beside one process on 8 threads (plain, and
# with the same 8 shards). Every configuration runs in a fresh driver process,
# one at a time, in rounds that alternate them; the load sits beside each row.
#
#   Rscript bench/cluster_newsgroups.R [K] [rounds] [iterations]     # default 20 2 3
#
# Columns: seconds per outer iteration (coding and dictionary step, from the
# driver's timers: with a cluster they include the transfers), the bytes the
# driver sent and received per iteration for coding and for the dictionary
# step's evaluations (and how many evaluations), and peak resident memory
# (VmHWM) of the driver and of the largest worker.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--run") {
  # One configuration: mode workers threads K iterations.
  suppressPackageStartupMessages(library(corvane))
  mode <- args[[2L]]
  workers <- as.integer(args[[3L]])
  threads <- as.integer(args[[4L]])
  K <- as.integer(args[[5L]])
  iterations <- as.integer(args[[6L]])
  data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
  env <- new.env()
  load(file.path(data_dir, "newsgroup.train.documents.rda"), envir = env)
  docs <- env$newsgroup.train.documents
  peak <- function() {
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  shards <- corvane_shards(split(docs, cut(seq_along(docs), 8L, labels = FALSE)))
  cl <- NULL
  if (mode == "cluster") {
    # Workers of one architecture: R's native byte order on the wire.
    cl <- parallel::makePSOCKcluster(workers, useXDR = Sys.getenv("BENCH_XDR") == "1")
    parallel::clusterCall(cl, function(t) {
      suppressPackageStartupMessages(library(corvane))
      corvane_threads(t)
    }, threads)
  }
  corvane_threads(if (mode == "cluster") 8L else threads)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  m <- suppressWarnings(corvane(if (mode == "plain") docs else shards, ntopics = K, lambda = 0.1,
                                rho = 0.01, var_max_iter = 10L, em_max_iter = iterations - 1L,
                                em_convergence = -1, verbose = FALSE, cluster = cl))
  elapsed <- proc.time()[["elapsed"]] - started
  p <- corvane:::last_training_profile()
  worker_peak <- if (!is.null(cl)) {
    max(unlist(parallel::clusterCall(cl, function() {
      line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    })))
  } else {
    NA
  }
  traffic <- if (!is.null(m$shards)) m$shards$traffic else
    matrix(0, 2L, 3L, dimnames = list(c("sent", "received"), c("coding", "dictionary", "other")))
  if (!is.null(cl)) parallel::stopCluster(cl)
  n <- p[["iterations"]]
  cat(sprintf("RESULT %s %d %d %.3f %.3f %.1f %.1f %.1f %.1f %.0f %.0f %.3f\n", mode, workers, threads,
              p[["coding_seconds"]] / n, p[["dict_seconds"]] / n,
              traffic["sent", "coding"] / n / 2^20, traffic["received", "coding"] / n / 2^20,
              traffic["sent", "dictionary"] / n / 2^20, traffic["received", "dictionary"] / n / 2^20,
              peak(), worker_peak, elapsed))
  quit(save = "no")
}

K <- if (length(args) >= 1L) as.integer(args[[1L]]) else 20L
rounds <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L
iterations <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
configurations <- list(c("plain", 0, 8), c("shards", 0, 8), c("cluster", 1, 8), c("cluster", 2, 4),
                       c("cluster", 4, 2))
cat(sprintf("20 Newsgroups, K = %d, %d iterations, %d rounds; %s\n", K, iterations, rounds,
            format(Sys.time())))
cat(sprintf("%-8s %7s %7s %9s %9s %11s %11s %11s %11s %9s %9s %8s %6s\n", "mode", "workers",
            "threads", "coding_s", "dict_s", "code_MiB_out", "code_MiB_in", "dict_MiB_out",
            "dict_MiB_in", "drv_MiB", "wrk_MiB", "call_s", "load"))
for (round in seq_len(rounds)) {
  for (cfg in configurations) {
    load <- scan("/proc/loadavg", what = numeric(), n = 1L, quiet = TRUE)
    out <- system2("Rscript", c(script, "--run", cfg[[1L]], cfg[[2L]], cfg[[3L]], K, iterations),
                   stdout = TRUE, stderr = FALSE)
    line <- grep("^RESULT", out, value = TRUE)
    if (length(line) == 0L) {
      cat(cfg[[1L]], "failed\n")
      next
    }
    f <- strsplit(line, " ")[[1L]][-1L]
    cat(sprintf("%-8s %7s %7s %9s %9s %11s %11s %11s %11s %9s %9s %8s %6.2f\n", f[1], f[2], f[3],
                f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], load))
  }
}
