# How many word codes are exactly zero at the end of an unsupervised training on
# 20 Newsgroups, and what a storage of only the non-zero entries would take.
#
#   Rscript bench/word_code_zeros.R [K values]      # 20,50,100 by default
#
# Each K trains in a fresh process to convergence (default em_convergence, at
# most BENCH_MAX_ITER iterations, default 50) with lambda 0.1, rho 0.01 and
# var_max_iter 10; the training routine counts the zero entries at its end.
args <- commandArgs(trailingOnly = TRUE)

data_dir <- function() {
  given <- Sys.getenv("CORVANE_BENCH_DATA")
  if (nzchar(given)) return(given)
  for (dir in c("../shared/data", "../../shared/data", "/work/shared/data")) {
    if (file.exists(file.path(dir, "newsgroup.train.documents.rda"))) return(dir)
  }
  stop("set CORVANE_BENCH_DATA to the folder of newsgroup.train.documents.rda")
}

if (length(args) >= 2L && args[[1L]] == "--one") {
  suppressPackageStartupMessages(library(corvane))
  K <- as.integer(args[[2L]])
  env <- new.env()
  load(file.path(data_dir(), "newsgroup.train.documents.rda"), envir = env)
  set.seed(1)
  model <- corvane(env$newsgroup.train.documents, ntopics = K, lambda = 0.1, rho = 0.01,
                   var_max_iter = 10L, em_max_iter = as.integer(Sys.getenv("BENCH_MAX_ITER", "50")),
                   verbose = FALSE)
  profile <- as.list(corvane:::last_training_profile())
  entries <- profile$word_code_entries
  nonzero <- entries - profile$word_code_zeros
  pairs <- entries / K
  # Dense: K doubles per word-document pair. Compressed rows: the non-zero values
  # with a 2-byte topic index each, and a 4-byte offset per pair.
  dense <- 8 * entries
  compressed <- 10 * nonzero + 4 * pairs
  cat(sprintf("%d\t%d\t%.0f\t%.4f\t%.2f\t%.1f\t%.1f\t%.2f\n", K, model$iterations, pairs,
              1 - nonzero / entries, nonzero / pairs, dense / 2^20, compressed / 2^20,
              dense / compressed))
  quit(save = "no")
}

Ks <- if (length(args) >= 1L) as.integer(strsplit(args[[1L]], ",")[[1L]]) else c(20L, 50L, 100L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat("K\titerations\tpairs\tzero share\tnon-zero per pair\tdense MiB\tcompressed MiB\tdense / compressed\n")
for (K in Ks) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", K), stdout = TRUE)
  cat(out[length(out)], "\n", sep = "")
}
