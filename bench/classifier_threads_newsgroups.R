# Supervised training on 20 Newsgroups on several threads: seconds per outer
# iteration of coding, dictionary learning and the classifier step, for each
# library given, beside an unsupervised training at the same K.
#
#   Rscript bench/classifier_threads_newsgroups.R [library ...]
#
# Every run is a fresh R process, one at a time; the libraries alternate
# within each round (A B A B), and the load average is printed beside each
# figure. Settings: the 11,269 training documents, 3 iterations, learner
# type 2, primal coupling, lambda 0.1, rho 0.01, var_max_iter 10, C 1;
# CORVANE_BENCH_THREADS (8), CORVANE_BENCH_K ("20,50"), CORVANE_BENCH_ELL
# ("1,360": delta_ell values), CORVANE_BENCH_ROUNDS (2).
args <- commandArgs(trailingOnly = TRUE)
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")

run_one <- function(lib, K, ell, supervised, threads) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(corvane))
  load(file.path(data_dir, "newsgroup.train.documents.rda"))
  load(file.path(data_dir, "newsgroup.train.labels.rda"))
  corvane_threads(threads)
  elapsed <- system.time(
    corvane_train(newsgroup.train.documents, newsgroup.train.labels - 1L, ntopics = K,
                  class_num = 20L, lambda = 0.1, rho = 0.01, var_max_iter = 10L, initial_c = 1,
                  delta_ell = ell, supervised = supervised, primal_svm = TRUE,
                  svm_alg_type = 2L, em_max_iter = 2L, em_convergence = -1,
                  init = "uniform"))[["elapsed"]]
  p <- corvane:::last_training_profile()
  n <- p[["iterations"]]
  cat(sprintf("%.2f\t%.2f\t%.2f\t%.1f\n", p[["coding_seconds"]] / n, p[["dict_seconds"]] / n,
              p[["classifier_seconds"]] / if (supervised) n else 1, elapsed))
}

if (length(args) >= 1L && args[[1L]] == "--one") {
  run_one(args[[2L]], as.integer(args[[3L]]), as.numeric(args[[4L]]), args[[5L]] == "TRUE",
          as.integer(args[[6L]]))
} else {
  libs <- if (length(args) > 0L) args else .libPaths()[1L]
  threads <- as.integer(Sys.getenv("CORVANE_BENCH_THREADS", "8"))
  Ks <- as.integer(strsplit(Sys.getenv("CORVANE_BENCH_K", "20,50"), ",")[[1L]])
  ells <- as.numeric(strsplit(Sys.getenv("CORVANE_BENCH_ELL", "1,360"), ",")[[1L]])
  rounds <- as.integer(Sys.getenv("CORVANE_BENCH_ROUNDS", "2"))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  cat(sprintf("threads %d; per outer iteration (classifier: per step)\n", threads))
  cat("round\tlibrary\tK\tdelta_ell\tsupervised\tload\tcoding s\tdict s\tclassifier s\ttotal s\n")
  for (round in seq_len(rounds)) for (K in Ks) {
    cases <- c(lapply(ells, function(e) list(ell = e, supervised = TRUE)),
               list(list(ell = 1, supervised = FALSE)))
    for (case in cases) for (lib in libs) {
      load <- strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(script, "--one", lib, K, case$ell, case$supervised, threads), stdout = TRUE)
      cat(sprintf("%d\t%s\t%d\t%g\t%s\t%s\t%s\n", round, basename(lib), K, case$ell,
                  case$supervised, load, out[length(out)]))
    }
  }
}
