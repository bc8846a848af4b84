# Training time with terms that no document uses: 60 documents whose 30 used
# term ids are spread over 0..V-1 (the last one used, so the dictionary has V
# rows), K = 3, 3 outer iterations, the thin wrapper's uniform start. Each run
# is a fresh process; the libraries take turns, round after round, with the
# load average beside each figure.
#
#   Rscript bench/unused_terms.R [V] [rounds] -- library ...    # V = 1e5, 2 rounds
#
# Columns: round, library, V, load (1-minute average before the run), seconds of
# the training call (wall), md5 of the model list without its scratch path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--one") {
  suppressPackageStartupMessages(library(corvane, lib.loc = args[[2L]]))
  V <- as.numeric(args[[3L]])
  set.seed(1)
  used <- as.integer(c(sort(sample.int(V - 1, 29L)) - 1, V - 1))
  docs <- lapply(seq_len(60L), function(d) {
    ids <- sort(sample(used, 12L))
    rbind(ids, sample.int(5L, 12L, replace = TRUE), deparse.level = 0L)
  })
  seconds <- system.time(m <- corvane_train(docs, ntopics = 3L, em_max_iter = 2L,
                                            em_convergence = -1, init = "uniform"))[["elapsed"]]
  m <- m[!vapply(m, is.character, logical(1))]
  file <- tempfile()
  saveRDS(m, file, compress = FALSE, version = 2)
  cat(sprintf("%.2f\t%s\n", seconds, unname(tools::md5sum(file))))
  quit(save = "no")
}
split <- match("--", args)
options <- if (is.na(split)) args else args[seq_len(split - 1L)]
libraries <- if (is.na(split)) .libPaths()[1L] else args[-seq_len(split)]
V <- if (length(options) >= 1L) as.numeric(options[[1L]]) else 1e5
rounds <- if (length(options) >= 2L) as.integer(options[[2L]]) else 2L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat("round\tlibrary\tV\tload\tseconds\tmodel md5\n")
for (round in seq_len(rounds)) {
  for (lib in libraries) {
    load <- strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(script, "--one", shQuote(lib), format(V, scientific = FALSE)),
                   stdout = TRUE, stderr = FALSE)
    cat(sprintf("%d\t%s\t%.0f\t%s\t%s\n", round, lib, V, load,
                if (length(out) > 0L) out[length(out)] else "failed"))
  }
}
