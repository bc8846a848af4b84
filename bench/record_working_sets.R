# The classifier's inputs at the start of a supervised training: the training
# codes after each of the first iterations, written for
# bench/record_working_sets.cpp, which records the working-set duals the
# 1-slack learner solves on them.
#
#   Rscript bench/record_working_sets.R OUT_DIR [corpus:K[:unsupervised] ...]
#   # by default toy:20 austen:20 newsgroups:20 newsgroups:100
#
# Each file: "n K delta_ell C", then one line per document: its label (from 0)
# and its K codes.
args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1L]]
cases <- if (length(args) > 1L) args[-1L] else c("toy:20", "austen:20", "newsgroups:20",
                                                 "newsgroups:100")
# corpus_of() and its helpers: every definition of the quality script, not its main block.
for (e in head(parse(file.path("bench", "quality_newsgroups.R")), -1L)) eval(e)
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(corvane))
for (case in cases) {
  name <- strsplit(case, ":")[[1L]][1L]
  K <- as.integer(strsplit(case, ":")[[1L]][2L])
  # "corpus:K:unsupervised": the codes of a whole unsupervised training instead.
  supervised <- !identical(strsplit(case, ":")[[1L]][3L], "unsupervised")
  d <- corpus_of(name, 1L)
  for (iterations in if (supervised) 1:3 else 50L) {
    set.seed(1)
    model <- suppressWarnings(corvane(d$train, d$y, ntopics = K, vocab = d$vocab,
                                      em_max_iter = iterations, supervised = supervised,
                                      verbose = FALSE))
    codes <- document_codes(model)
    file <- file.path(out_dir, sprintf("%s_K%d_%s%d.txt", name, K,
                                       if (supervised) "it" else "unsupervised", iterations))
    con <- file(file, "w")
    writeLines(sprintf("%d %d %.17g %.17g", nrow(codes), ncol(codes), model$settings$delta_ell,
                       model$settings$initial_c * nrow(codes)), con)
    writeLines(paste(as.integer(d$y) - 1L, apply(codes, 1L, function(r)
      paste(sprintf("%.17g", r), collapse = " "))), con)
    close(con)
    cat(file, "\n")
  }
}
