# How late a time limit is honoured when it fires inside a slow classifier step.
#
#   Rscript bench/classifier_stop_latency.R [library ...]
#
# Each library path (default: the library this R finds) runs in its own fresh R
# process, one at a time: two Austen novels (Pride & Prejudice, Persuasion) in
# 40-line passages, the demo's stop words removed, K = 6, rho = 0.1, seed 1,
# whose second classifier step takes about 17 s. The limit is set to fire a few
# seconds into that step; the script reports how late the call returned, what
# it returned, whether the scratch directory was removed, and the load beside
# each figure.
args <- commandArgs(trailingOnly = TRUE)

run_one <- function(lib) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(corvane))
  books <- janeaustenr::austen_books()
  books <- books[books$book %in% c("Pride & Prejudice", "Persuasion"), ]
  passages <- do.call(rbind, lapply(split(books, books$book, drop = TRUE), function(b) {
    group <- (seq_len(nrow(b)) - 1L) %/% 40L
    data.frame(book = as.character(b$book[1L]), text = tapply(b$text, group, paste, collapse = " "),
               stringsAsFactors = FALSE)
  }))
  src <- readLines(file.path("inst", "scripts", "main_job.R"))
  eval(parse(text = src[grep("^stopwords <-", src):(grep("^set.seed", src)[1L] - 1L)]))
  parent <- tempfile("latency-")
  dir.create(parent)
  train <- function(iterations) {
    set.seed(1)
    corvane(passages$text, factor(passages$book), ntopics = 6, rho = 0.1,
            em_max_iter = iterations, em_convergence = -1, stopwords = stopwords,
            verbose = FALSE, model_dir = parent)
  }
  # The second iteration's classifier step (16.8 s of it on landed main) starts
  # a few tenths of a second after one iteration and the final coding pass.
  limit <- system.time(train(0L))[["elapsed"]] + 3
  start <- Sys.time()
  outcome <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    train(9L)
    "finished"
  }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupt")
  setTimeLimit()
  late <- as.numeric(difftime(Sys.time(), start, units = "secs")) - limit
  left <- length(list.files(parent, all.files = TRUE, no.. = TRUE))
  cat(sprintf("%.1f\t%.2f\t%s\t%d\n", limit, late, outcome, left))
}

if (length(args) >= 1L && args[[1L]] == "--one") {
  run_one(args[[2L]])
} else {
  libs <- if (length(args) > 0L) args else .libPaths()[1L]
  cat("library\tload\tlimit s\tlate s\toutcome\tfiles left\n")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (lib in libs) {
    load <- readLines("/proc/loadavg")
    out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", lib), stdout = TRUE)
    cat(sprintf("%s\t%s\t%s\n", lib, strsplit(load, " ")[[1L]][1L], out[length(out)]))
  }
}
