# Held-out accuracy and fit against the number of training iterations, and
# against prediction passes: the measurements behind corvane()'s stop rule, its
# cap and predict()'s passes.
#
#   Rscript bench/stop_rule.R OUT_DIR [corpus:K ...]   # default toy:20 austen:20 newsgroups:20,50,100
#
# Each case trains with every iteration counted (em_convergence = 0) for each
# count of CORVANE_BENCH_ITERS ("10,20,30,50,100,150"), in a fresh process and
# from the same seed, so every training is a prefix of the longest; it prints
# seconds, held-out accuracy at each of CORVANE_BENCH_PASSES prediction passes
# with the seconds of that prediction, and held-out log-likelihood per token.
# OUT_DIR/<corpus>_K<K>_trace.rds keeps the longest training's trace, on which
# stop rules are replayed (bench/stop_rule_replay.R). R_LIBS picks the build.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--case") {
  for (e in head(parse(file.path("bench", "quality_newsgroups.R")), -1L)) eval(e)
  corpus_name <- args[[2L]]
  K <- as.integer(args[[3L]])
  iterations <- as.integer(args[[4L]])
  out_dir <- args[[5L]]
  passes <- as.integer(strsplit(Sys.getenv("CORVANE_BENCH_PASSES", "10,20,50,100"), ",")[[1L]])
  suppressPackageStartupMessages(library(corvane))
  d <- corpus_of(corpus_name, 1L)
  set.seed(1)
  load <- load_average()
  started <- proc.time()[["elapsed"]]
  model <- suppressWarnings(corvane(d$train, d$y, ntopics = K, vocab = d$vocab,
                                    em_max_iter = iterations, em_convergence = 0,
                                    verbose = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  scored <- vapply(passes, function(p) {
    t <- system.time(predicted <- suppressMessages(predict(model, d$test, vocab = d$vocab,
                                                           passes = p)))[["elapsed"]]
    c(mean(as.character(predicted) == as.character(d$truth)), t)
  }, numeric(2))
  fit <- suppressMessages(logLik(model, d$test, vocab = d$vocab))
  tokens <- sum(vapply(d$test, function(x) sum(x[2L, ]), numeric(1)))
  cat(sprintf("%s\t%d\t%d\t%s\t%.1f\t%s\t%.4f\n", corpus_name, K, iterations, load, seconds,
              paste(sprintf("%d:%.4f/%.2fs", passes, scored[1L, ], scored[2L, ]), collapse = " "),
              as.numeric(fit) / tokens))
  if (iterations == max(as.integer(strsplit(Sys.getenv("CORVANE_BENCH_ITERS",
                                                       "10,20,30,50,100,150"), ",")[[1L]]))) {
    saveRDS(model$trace, file.path(out_dir, sprintf("%s_K%d_trace.rds", corpus_name, K)))
  }
  quit(save = "no")
}

out_dir <- args[[1L]]
cases <- if (length(args) > 1L) args[-1L] else
  c("toy:20", "austen:20", "newsgroups:20", "newsgroups:50", "newsgroups:100")
iters <- as.integer(strsplit(Sys.getenv("CORVANE_BENCH_ITERS", "10,20,30,50,100,150"), ",")[[1L]])
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cat("corpus\tK\titerations\tload\tseconds\taccuracy at passes (prediction seconds)\tlogLik/token\n")
for (case in cases) {
  parts <- strsplit(case, ":")[[1L]]
  for (k in strsplit(parts[2L], ",")[[1L]]) {
    for (it in iters) {
      system2(file.path(R.home("bin"), "Rscript"),
              c("bench/stop_rule.R", "--case", parts[1L], k, it, out_dir))
    }
  }
}
