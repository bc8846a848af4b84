# The classifier step on a cluster against the same shards in one process, and
# what the driver holds: 20 Newsgroups' training set repeated 1 and 4 times, in
# 8 shards per copy, one supervised iteration and the retraining after it, on a
# local PSOCK cluster of 2 workers of 4 threads beside one process on 8 threads.
# With "files" the shards are corpus files (written first, by this process), so
# that the driver never holds the documents. Each configuration runs in a fresh
# driver process, in rounds that alternate them; the load sits beside each row.
# A second library (the build before the classifier went to the shards) can be
# run beside this one.
#
#   Rscript bench/cluster_classifier.R [K] [rounds] [other library] [files]  # default 20 2
#
# Columns: seconds of the classifier step in the loop (the driver's timer), the
# whole call, MiB the driver sent and received
# for coding and for the classifier over the whole call, and peak resident
# memory (VmHWM) of the driver and of the largest worker.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--run") {
  # One configuration: library mode copies K [directory of shard files].
  if (args[[2L]] != "-") .libPaths(c(args[[2L]], .libPaths()))
  suppressPackageStartupMessages(library(corvane))
  mode <- args[[3L]]
  copies <- as.integer(args[[4L]])
  K <- as.integer(args[[5L]])
  peak <- function() {
    line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  if (length(args) >= 6L) {
    shards <- corvane_shards(files = sort(list.files(args[[6L]], full.names = TRUE)))
    y <- NULL
  } else {
    data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
    env <- new.env()
    load(file.path(data_dir, "newsgroup.train.documents.rda"), envir = env)
    load(file.path(data_dir, "newsgroup.train.labels.rda"), envir = env)
    docs <- rep(env$newsgroup.train.documents, copies)
    y <- factor(rep(env$newsgroup.train.labels, copies))
    rm(env)
    shards <- corvane_shards(split(docs, cut(seq_along(docs), 8L * copies, labels = FALSE)))
    rm(docs)
    gc()
  }
  cl <- NULL
  if (mode == "cluster") {
    cl <- parallel::makePSOCKcluster(2L)
    parallel::clusterCall(cl, function(lib) {
      if (lib != "-") .libPaths(c(lib, .libPaths()))
      suppressPackageStartupMessages(library(corvane))
      corvane_threads(4L)
    }, args[[2L]])
  }
  corvane_threads(8L)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  m <- suppressWarnings(corvane(shards, y, ntopics = K, lambda = 0.1, rho = 0.01,
                                var_max_iter = 10L, em_max_iter = 0L, em_convergence = -1,
                                verbose = FALSE, cluster = cl))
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
  traffic <- m$shards$traffic
  column <- function(kind) if (kind %in% colnames(traffic)) traffic[, kind] else c(0, 0)
  if (!is.null(cl)) parallel::stopCluster(cl)
  cat(sprintf("RESULT %s %d %.3f %.1f %.1f %.1f %.2f %.2f %.0f %.0f\n", mode, copies,
              p[["classifier_seconds"]], elapsed,
              column("coding")[1L] / 2^20, column("coding")[2L] / 2^20,
              column("classifier")[1L] / 2^20, column("classifier")[2L] / 2^20, peak(),
              worker_peak))
  quit(save = "no")
}

K <- if (length(args) >= 1L) as.integer(args[[1L]]) else 20L
rounds <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L
libraries <- c("-", if (length(args) >= 3L && args[[3L]] != "-") args[[3L]])
files <- length(args) >= 4L && args[[4L]] == "files"
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
shard_dirs <- list()
if (files) {
  suppressPackageStartupMessages(library(corvane))
  data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
  env <- new.env()
  load(file.path(data_dir, "newsgroup.train.documents.rda"), envir = env)
  load(file.path(data_dir, "newsgroup.train.labels.rda"), envir = env)
  for (copies in c(1L, 4L)) {
    dir <- file.path(tempdir(), sprintf("copies%d", copies))
    dir.create(dir)
    docs <- rep(env$newsgroup.train.documents, copies)
    labels <- rep(env$newsgroup.train.labels, copies) - 1L
    cut_at <- cut(seq_along(docs), 8L * copies, labels = FALSE)
    for (i in seq_len(8L * copies)) {
      corvane_write_corpus(docs[cut_at == i], file.path(dir, sprintf("shard%03d.txt", i)),
                           labels[cut_at == i])
    }
    shard_dirs[[as.character(copies)]] <- dir
  }
  rm(env, docs)
}
configurations <- list(c("shards", 1), c("cluster", 1), c("shards", 4), c("cluster", 4))
cat(sprintf("20 Newsgroups, K = %d, 1 supervised iteration, %d rounds, shards in %s; %s\n", K,
            rounds, if (files) "files" else "memory", format(Sys.time())))
cat(sprintf("%-8s %-7s %6s %9s %7s %9s %9s %9s %9s %8s %8s %6s\n", "library", "mode", "copies",
            "clf_s", "call_s", "code_out", "code_in", "clf_out", "clf_in", "drv_MiB",
            "wrk_MiB", "load"))
for (round in seq_len(rounds)) {
  for (cfg in configurations) {
    for (lib in libraries) {
      load <- scan("/proc/loadavg", what = numeric(), n = 1L, quiet = TRUE)
      out <- system2("Rscript", c(script, "--run", lib, cfg[[1L]], cfg[[2L]], K,
                                  if (files) shard_dirs[[cfg[[2L]]]]), stdout = TRUE,
                     stderr = FALSE)
      line <- grep("^RESULT", out, value = TRUE)
      name <- if (lib == "-") "this" else "other"
      if (length(line) == 0L) {
        cat(name, cfg[[1L]], "failed\n")
        next
      }
      f <- strsplit(line, " ")[[1L]][-1L]
      cat(sprintf("%-8s %-7s %6s %9s %7s %9s %9s %9s %9s %8s %8s %6.2f\n", name, f[1], f[2],
                  f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], load))
    }
  }
}
