# The small supervised problem of corvane()'s "Training time with supervision"
# section: 60 documents drawn from three topics over disjoint blocks of ten
# terms (the tests' synthetic_corpus()), K = 3, delta_ell = 360, everything else
# at the defaults, for each seed (corpus and start).
#
#   Rscript bench/supervised_small.R [library ...]   # each library in turn, a fresh process a fit
#
# Environment: CORVANE_BENCH_SEEDS ("1:40").
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--one") {
  suppressPackageStartupMessages(library(corvane, lib.loc = if (nzchar(args[[3L]])) args[[3L]]))
  source(file.path("tests", "testthat", "helper-corpus.R"))
  seed <- as.integer(args[[2L]])
  s <- synthetic_corpus(60L, seed = seed)
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  model <- suppressWarnings(corvane(s$documents, factor(s$labels), ntopics = 3L, delta_ell = 360,
                                    verbose = FALSE))
  seconds <- proc.time()[["elapsed"]] - started
  cat(sprintf("%.2f\t%d\t%.3f\n", seconds, model$iterations, model$fit$accuracy))
  quit(save = "no")
}
libraries <- if (length(args) > 0L) args else ""
seeds <- eval(parse(text = Sys.getenv("CORVANE_BENCH_SEEDS", "1:40")))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat("seed\tlibrary\tload\tseconds\titerations\ttraining accuracy\n")
for (seed in seeds) for (lib in libraries) {
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", seed, shQuote(lib)),
                 stdout = TRUE, stderr = FALSE)
  cat(sprintf("%d\t%s\t%s\t%s\n", seed, if (nzchar(lib)) lib else "default", load,
              if (length(out) > 0L) out[length(out)] else "failed"))
}
