# Sixteen workers of one thread against one process: 20 Newsgroups' training
# set given as plain documents, cut by corvane() into its shards by size (15),
# supervised, K = 20, a few iterations. The same shards in one process on 8
# threads, then on the cluster, each in a fresh driver process; the two models
# must be the same bits.
#
#   Rscript bench/cluster_scale.R [workers] [K] [iterations]     # default 16 20 3
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--run") {
  suppressPackageStartupMessages(library(corvane))
  workers <- as.integer(args[[2L]])
  K <- as.integer(args[[3L]])
  iterations <- as.integer(args[[4L]])
  data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
  env <- new.env()
  load(file.path(data_dir, "newsgroup.train.documents.rda"), envir = env)
  load(file.path(data_dir, "newsgroup.train.labels.rda"), envir = env)
  peak <- function() {
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) / 1024
  }
  cl <- NULL
  if (workers > 0L) {
    cl <- parallel::makePSOCKcluster(workers, useXDR = FALSE)
    parallel::clusterCall(cl, function() {
      suppressPackageStartupMessages(library(corvane))
      corvane_threads(1L)
    })
  }
  corvane_threads(8L)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  m <- suppressWarnings(corvane(env$newsgroup.train.documents, factor(env$newsgroup.train.labels),
                                ntopics = K, em_max_iter = iterations - 1L, em_convergence = -1,
                                verbose = FALSE, cluster = cl,
                                shards = if (is.null(cl)) 15L else "auto"))
  elapsed <- proc.time()[["elapsed"]] - started
  worker_peak <- if (!is.null(cl)) {
    max(unlist(parallel::clusterCall(cl, function() {
      as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"),
                                          value = TRUE))) / 1024
    })))
  } else NA
  if (!is.null(cl)) parallel::stopCluster(cl)
  keep <- Filter(Negate(is.character), unclass(m$model))
  file <- tempfile()
  saveRDS(list(keep, m$codes), file, compress = FALSE, version = 2)
  p <- corvane:::last_training_profile()
  n <- p[["iterations"]]
  t <- m$shards$traffic
  cat(sprintf("RESULT %d %d %.2f %.2f %.2f %.0f %.0f %.0f %.0f %.3f %s\n", workers, m$shards$count,
              p[["coding_seconds"]] / n, p[["dict_seconds"]] / n, elapsed,
              sum(t["sent", ]) / n / 2^20, sum(t["received", ]) / n / 2^20, peak(), worker_peak,
              m$fit$accuracy, unname(tools::md5sum(file))))
  quit(save = "no")
}
workers <- if (length(args) >= 1L) as.integer(args[[1L]]) else 16L
K <- if (length(args) >= 2L) as.integer(args[[2L]]) else 20L
iterations <- if (length(args) >= 3L) as.integer(args[[3L]]) else 3L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("20 Newsgroups, K = %d, %d supervised iterations; %s\n", K, iterations, format(Sys.time())))
cat(sprintf("%7s %6s %9s %7s %8s %8s %8s %8s %8s %6s %5s %s\n", "workers", "shards", "coding_s",
            "dict_s", "call_s", "MiB_out", "MiB_in", "drv_MiB", "wrk_MiB", "acc", "load", "model md5"))
for (w in c(0L, workers)) {
  load <- scan("/proc/loadavg", what = numeric(), n = 1L, quiet = TRUE)
  out <- system2("Rscript", c(script, "--run", w, K, iterations), stdout = TRUE, stderr = FALSE)
  f <- strsplit(grep("^RESULT", out, value = TRUE), " ")[[1L]][-1L]
  cat(sprintf("%7s %6s %9s %7s %8s %8s %8s %8s %8s %6s %5.1f %s\n", f[1], f[2], f[3], f[4], f[5],
              f[6], f[7], f[8], f[9], f[10], load, f[11]))
}
