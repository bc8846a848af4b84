# Hashes of trained model lists, to show that a change to the classifier path
# leaves every model bit-identical.
#
#   Rscript bench/model_hashes.R [small|newsgroups] [library]
#
# small: the synthetic corpora of the R tests, every learner type and both
# couplings. newsgroups: 20 Newsgroups (../shared/data), K = 20, 3 supervised
# iterations, each learner type. One line per case: case, seconds, md5 of the
# serialised model list without its scratch path.
args <- commandArgs(trailingOnly = TRUE)
which_set <- if (length(args) >= 1L) args[[1L]] else "small"
if (length(args) >= 2L) .libPaths(c(args[[2L]], .libPaths()))
suppressPackageStartupMessages(library(corvane))

model_hash <- function(m) {
  m <- unclass(m)
  keep <- !vapply(m, is.character, logical(1))
  file <- tempfile()
  on.exit(unlink(file))
  saveRDS(m[keep], file, compress = FALSE, version = 2)
  unname(tools::md5sum(file))
}

run_case <- function(name, ...) {
  t <- system.time(m <- corvane_train(..., init = "uniform"))[["elapsed"]]
  cat(sprintf("%-32s %8.2f %s\n", name, t, model_hash(m)))
}

if (which_set == "small") {
  synthetic <- function(n_docs, seed, L = 3L) {
    set.seed(seed)
    labels <- rep(seq_len(L) - 1L, length.out = n_docs)
    docs <- lapply(labels, function(t) {
      p <- rep(0.001, 10L * L)
      p[t * 10L + 1:10] <- 1
      counts <- tabulate(sample.int(10L * L, 60L, replace = TRUE, prob = p), 10L * L)
      present <- which(counts > 0L)
      rbind(as.integer(present - 1L), as.integer(counts[present]))
    })
    list(docs = docs, labels = labels)
  }
  for (seed in c(7L, 11L)) {
    corpus <- synthetic(60L, seed)
    for (type in c(0L, 2L, 3L)) for (primal in c(TRUE, FALSE)) for (ell in c(1, 360)) {
      run_case(sprintf("seed%d type%d %s ell%g", seed, type, if (primal) "primal" else "dual", ell),
               corpus$docs, corpus$labels, ntopics = 4L, supervised = TRUE,
               primal_svm = primal, svm_alg_type = type, delta_ell = ell, em_max_iter = 3L,
               var_max_iter = 10L)
    }
  }
  # A class no document has, and unsupervised training (classifier after the loop).
  corpus <- synthetic(45L, 3L)
  run_case("absent class type2", corpus$docs, corpus$labels, class_num = 4L, ntopics = 3L,
           supervised = TRUE, svm_alg_type = 2L, delta_ell = 1, em_max_iter = 3L)
  run_case("absent class type3", corpus$docs, corpus$labels, class_num = 4L, ntopics = 3L,
           supervised = TRUE, svm_alg_type = 3L, delta_ell = 1, em_max_iter = 3L)
  run_case("absent class type0", corpus$docs, corpus$labels, class_num = 4L, ntopics = 3L,
           supervised = TRUE, svm_alg_type = 0L, delta_ell = 1, em_max_iter = 3L)
  run_case("unsupervised type2", corpus$docs, corpus$labels, ntopics = 3L,
           supervised = FALSE, svm_alg_type = 2L, em_max_iter = 3L)
} else {
  data_dir <- file.path("..", "shared", "data")
  load(file.path(data_dir, "newsgroup.train.documents.rda"))
  load(file.path(data_dir, "newsgroup.train.labels.rda"))
  threads <- as.integer(Sys.getenv("CORVANE_BENCH_THREADS", "8"))
  corvane_threads(threads)
  types <- as.integer(strsplit(Sys.getenv("CORVANE_BENCH_TYPES", "2,3,0"), ",")[[1L]])
  ell <- as.numeric(Sys.getenv("CORVANE_BENCH_ELL", "360"))
  for (type in types) {
    run_case(sprintf("20ng K20 type%d ell%g", type, ell), newsgroup.train.documents,
             newsgroup.train.labels - 1L, ntopics = 20L, supervised = TRUE,
             svm_alg_type = type, delta_ell = ell, em_max_iter = 3L, var_max_iter = 10L,
             em_convergence = 0)
  }
}
