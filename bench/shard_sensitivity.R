# Held-out accuracy of supervised 20 Newsgroups trainings (K = 20, 21 iterations)
# against the number of shards, beside small moves of `initial_c`: how much of
# a difference between shard counts is the training's own sensitivity.
#
#   Rscript bench/shard_sensitivity.R [seeds] [shards] [nudges] [jobs] [threads]
#   # default 1:8 1,2 0,2e-7,-2e-7 1 8
#
# Each training runs in a fresh R process; `jobs` of them run at once, each on
# `threads` threads (the bits do not depend on either). `initial_c` is
# 1 + nudge. Prints one line a training, then the means and a paired t-test of
# every shard count against one shard.
args <- commandArgs(TRUE)
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")

one_training <- function(seed, shards, c0, threads, data_dir) {
  suppressPackageStartupMessages(library(corvane))
  env <- new.env()
  for (f in c("train.documents", "train.labels", "test.documents", "test.labels")) {
    load(file.path(data_dir, sprintf("newsgroup.%s.rda", f)), envir = env)
  }
  y <- factor(env$newsgroup.train.labels)
  corvane_threads(threads)
  set.seed(seed)
  m <- suppressWarnings(corvane(env$newsgroup.train.documents, y,
    ntopics = 20L, em_max_iter = 20L, em_convergence = -1, verbose = FALSE,
    shards = shards, initial_c = c0
  ))
  p <- suppressMessages(predict(m, env$newsgroup.test.documents))
  truth <- factor(env$newsgroup.test.labels, levels = levels(y))
  c(train = m$fit$accuracy, test = mean(p == truth))
}

if (length(args) >= 1 && args[[1]] == "--one") {
  a <- as.numeric(args[-1])
  r <- one_training(a[[1]], as.integer(a[[2]]), a[[3]], as.integer(a[[4]]), data_dir)
  cat(sprintf("%.6f %.6f\n", r[["train"]], r[["test"]]))
  quit(save = "no")
}

seeds <- eval(parse(text = if (length(args) >= 1) args[[1]] else "1:8"))
shard_counts <- as.integer(strsplit(if (length(args) >= 2) args[[2]] else "1,2", ",")[[1]])
nudges <- as.numeric(strsplit(if (length(args) >= 3) args[[3]] else "0,2e-7,-2e-7", ",")[[1]])
jobs <- if (length(args) >= 4) as.integer(args[[4]]) else 1L
threads <- if (length(args) >= 5) as.integer(args[[5]]) else 8L
if (!file.exists(file.path(data_dir, "newsgroup.train.documents.rda"))) {
  stop("20 Newsgroups not found in ", data_dir, " (set CORVANE_BENCH_DATA)")
}
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))

runs <- expand.grid(shards = shard_counts, nudge = nudges, seed = seeds)
run_one <- function(i) {
  r <- runs[i, ]
  out <- system2(file.path(R.home("bin"), "Rscript"),
    c(self, "--one", r$seed, r$shards, sprintf("%.17g", 1 + r$nudge), threads),
    stdout = TRUE, stderr = FALSE
  )
  v <- as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
  cat(sprintf("seed %3d  shards %2d  initial_c 1%+.1e  train %.4f  test %.4f\n",
              r$seed, r$shards, r$nudge, v[[1]], v[[2]]))
  v
}
cat(sprintf("load before: %s\n", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
res <- parallel::mclapply(seq_len(nrow(runs)), run_one, mc.cores = jobs, mc.preschedule = FALSE)
runs$train <- vapply(res, `[[`, numeric(1), 1)
runs$test <- vapply(res, `[[`, numeric(1), 2)

cat("\nmeans by shard count and nudge:\n")
print(aggregate(cbind(train, test) ~ shards + nudge, runs, mean), row.names = FALSE, digits = 4)
one <- runs[runs$shards == 1L, ]
for (s in setdiff(shard_counts, 1L)) {
  other <- runs[runs$shards == s, ]
  key <- function(d) paste(d$seed, d$nudge)
  pair <- match(key(other), key(one))
  d <- other$test - one$test[pair]
  p <- if (length(d) > 1) stats::t.test(d)$p.value else NA
  cat(sprintf("%d shards - 1 shard, held out: mean %+.2f points over %d pairs (paired t-test p = %.2f)\n",
              s, 100 * mean(d), length(d), p))
}
