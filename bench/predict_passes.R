# predict()'s coding passes and per-document stop: held-out accuracy and
# seconds on 20 Newsgroups' 7,505 test documents, beside WarpLDA's transform()
# of the same documents.
#
#   R_LIBS=<peers> Rscript bench/predict_passes.R OUT_DIR [K ...]   # K: 20 100 by default
#
# A model per K is trained once at the defaults (set.seed(1)) and saved in
# OUT_DIR; then, alternating in fresh processes, one at a time: corvane's
# prediction for every passes x convergence pair of CORVANE_BENCH_PASSES
# ("20,50,100") and CORVANE_BENCH_STOPS ("1e-6,1e-4,1e-3") on
# CORVANE_BENCH_THREADS (8) threads, and WarpLDA (200 iterations, fitted
# first, not timed) transforming the test documents. The load average stands
# beside each figure.
args <- commandArgs(trailingOnly = TRUE)
for (e in head(parse(file.path("bench", "quality_newsgroups.R")), -1L)) eval(e)
threads <- as.integer(Sys.getenv("CORVANE_BENCH_THREADS", "8"))

if (length(args) >= 1L && args[[1L]] == "--case") {
  what <- args[[2L]]
  K <- as.integer(args[[3L]])
  out_dir <- args[[4L]]
  d <- corpus_of("newsgroups", 1L)
  if (what == "train") {
    suppressPackageStartupMessages(library(corvane))
    set.seed(1)
    model <- corvane(d$train, d$y, ntopics = K, vocab = d$vocab, verbose = FALSE)
    saveRDS(model, file.path(out_dir, sprintf("model_K%d.rds", K)))
  } else if (what == "corvane") {
    suppressPackageStartupMessages(library(corvane))
    corvane_threads(threads)
    model <- readRDS(file.path(out_dir, sprintf("model_K%d.rds", K)))
    passes <- as.integer(args[[5L]])
    stop_at <- as.numeric(args[[6L]])
    load <- load_average()
    seconds <- system.time(predicted <- suppressMessages(
      predict(model, d$test, vocab = d$vocab, passes = passes, convergence = stop_at)))[[
        "elapsed"]]
    cat(sprintf("%d\tcorvane passes %d, convergence %g\t%s\t%.2f\t%.4f\n", K, passes, stop_at,
                load, seconds, mean(as.character(predicted) == as.character(d$truth))))
  } else {
    V <- length(d$vocab)
    train <- as_dtm(d$train, V)
    test <- as_dtm(d$test, V)
    dimnames(train) <- list(NULL, paste0("t", seq_len(V)))
    dimnames(test) <- list(NULL, paste0("t", seq_len(V)))
    set.seed(1)
    lda <- text2vec::LDA$new(n_topics = K)
    fitted <- lda$fit_transform(methods::as(train, "CsparseMatrix"), n_iter = 200L,
                                progressbar = FALSE)
    load <- load_average()
    seconds <- system.time(
      proportions <- lda$transform(methods::as(test, "CsparseMatrix")))[["elapsed"]]
    fit <- LiblineaR::LiblineaR(methods::as(l2_rows(Matrix::Matrix(fitted, sparse = TRUE)),
                                            "RsparseMatrix"), d$y, type = 4L)
    predicted <- predict(fit, methods::as(l2_rows(Matrix::Matrix(proportions, sparse = TRUE)),
                                          "RsparseMatrix"))$predictions
    cat(sprintf("%d\tWarpLDA transform\t%s\t%.2f\t%.4f\n", K, load, seconds,
                mean(as.character(predicted) == as.character(d$truth))))
  }
  quit(save = "no")
}

out_dir <- args[[1L]]
Ks <- if (length(args) > 1L) args[-1L] else c("20", "100")
passes <- strsplit(Sys.getenv("CORVANE_BENCH_PASSES", "20,50,100"), ",")[[1L]]
stops <- strsplit(Sys.getenv("CORVANE_BENCH_STOPS", "1e-6,1e-4,1e-3"), ",")[[1L]]
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
run <- function(...) system2(file.path(R.home("bin"), "Rscript"),
                             c("bench/predict_passes.R", "--case", ...))
cat("K\tmethod\tload\tseconds\theld-out accuracy\n")
for (K in Ks) {
  if (!file.exists(file.path(out_dir, sprintf("model_K%s.rds", K)))) run("train", K, out_dir)
  for (p in passes) for (s in stops) {
    run("corvane", K, out_dir, p, s)
    if (s == stops[[1L]]) run("warplda", K, out_dir)
  }
}
