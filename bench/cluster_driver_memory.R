# The driver's memory against the corpus's size on a cluster: 20 Newsgroups'
# training set repeated 1, 4 and 8 times, written as shard files (8 per copy)
# that the workers read themselves, trained supervised for a few iterations on
# a local PSOCK cluster. Each size in a fresh driver process; the driver's and
# the largest worker's peak resident memory beside the time.
#
#   Rscript bench/cluster_driver_memory.R [K] [workers] [iterations] [copies ...]
#                                        # default 100 4 2 1 4 8
args <- commandArgs(trailingOnly = TRUE)
peak_mib <- function() {
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE))) /
    1024
}
if (length(args) >= 1L && args[[1L]] == "--run") {
  suppressPackageStartupMessages(library(corvane))
  K <- as.integer(args[[2L]])
  workers <- as.integer(args[[3L]])
  iterations <- as.integer(args[[4L]])
  files <- readLines(args[[5L]])
  vocab <- readRDS(args[[6L]])
  cl <- parallel::makePSOCKcluster(workers, useXDR = FALSE)
  threads <- max(1L, 8L %/% workers)
  parallel::clusterCall(cl, function(threads) {
    suppressPackageStartupMessages(library(corvane))
    corvane_threads(threads)
  }, threads)
  corvane_threads(8L)
  set.seed(1)
  started <- proc.time()[["elapsed"]]
  m <- suppressWarnings(corvane(corvane_shards(files = files, vocab = vocab), ntopics = K,
                                em_max_iter = iterations - 1L, em_convergence = -1,
                                verbose = FALSE, cluster = cl))
  elapsed <- proc.time()[["elapsed"]] - started
  worker_peak <- max(unlist(parallel::clusterCall(cl, peak_mib)))
  parallel::stopCluster(cl)
  cat(sprintf("RESULT %.1f %.0f %.0f %.3f\n", elapsed, peak_mib(), worker_peak, m$fit$accuracy))
  quit(save = "no")
}
K <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
workers <- if (length(args) >= 2L) as.integer(args[[2L]]) else 4L
iterations <- if (length(args) >= 3L) as.integer(args[[3L]]) else 2L
copies <- if (length(args) >= 4L) as.integer(args[-(1:3)]) else c(1L, 4L, 8L)

suppressPackageStartupMessages(library(corvane))
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
env <- new.env()
for (f in c("train.documents", "train.labels", "vocab")) {
  load(file.path(data_dir, sprintf("newsgroup.%s.rda", f)), envir = env)
}
docs <- env$newsgroup.train.documents
labels <- as.integer(factor(env$newsgroup.train.labels)) - 1L
dir <- tempfile("driver-memory-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
pieces <- parallel::splitIndices(length(docs), 8L)
piece_files <- vapply(seq_along(pieces), function(i) {
  file <- file.path(dir, sprintf("piece-%d.txt", i))
  corvane_write_corpus(docs[pieces[[i]]], file, labels[pieces[[i]]])
  file
}, character(1))
vocab_file <- file.path(dir, "vocab.rds")
saveRDS(env$newsgroup.vocab, vocab_file)
D <- length(docs)
rm(env, docs)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("20 Newsgroups repeated, K = %d, %d workers, %d supervised iterations; %s\n", K,
            workers, iterations, format(Sys.time())))
cat("| copies | documents | shard files | seconds | driver MiB | largest worker MiB | training accuracy | load |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (n in copies) {
  list_file <- file.path(dir, sprintf("files-%d.txt", n))
  # The same piece file stands for every copy: each shard opens its own corpus.
  writeLines(rep(piece_files, n), list_file)
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1L]][[1L]]
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--run", K, workers, iterations, list_file, vocab_file),
                 stdout = TRUE, stderr = FALSE)
  r <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1L]]
  if (length(r) == 0L) {
    cat(sprintf("| %d | failed | | | | | | %s |\n", n, load))
    next
  }
  cat(sprintf("| %d | %d | %d | %s | %s | %s | %s | %s |\n", n, D * n, 8L * n, r[[1L]], r[[2L]],
              r[[3L]], r[[4L]], load))
}
