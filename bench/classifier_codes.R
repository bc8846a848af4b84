# The classifier alone on fixed document codes (files of bench/record_working_sets.R):
# corvane's structural SVM as the R layer trains it (corvaneClassifier, 1-slack,
# dense working-set solves) against LiblineaR's Crammer-Singer SVM (type 4) on
# the same codes, each run in a fresh process, in turn, with the load beside.
#
#   R_LIBS=<peers> Rscript bench/classifier_codes.R CODES_FILE ... [-- library ...]
#
# Seconds are the training call's wall time; accuracy is on the training codes.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--one") {
  method <- args[[2L]]
  lines <- readLines(args[[3L]])
  header <- scan(text = lines[1L], quiet = TRUE)
  values <- matrix(scan(text = lines[-1L], quiet = TRUE), ncol = header[2L] + 1L, byrow = TRUE)
  labels <- as.integer(values[, 1L])
  codes <- values[, -1L, drop = FALSE]
  if (method == "LiblineaR") {
    started <- proc.time()[["elapsed"]]
    fit <- LiblineaR::LiblineaR(codes, labels, type = 4L)
    seconds <- proc.time()[["elapsed"]] - started
    predicted <- as.integer(as.character(predict(fit, codes)$predictions))
  } else {
    suppressPackageStartupMessages(library(corvane, lib.loc = if (nzchar(args[[4L]])) args[[4L]]))
    corvane_threads(8L)
    L <- max(labels) + 1L
    started <- proc.time()[["elapsed"]]
    fit <- .Call(corvane:::C_corvaneClassifier, codes, labels, L, 1, header[3L], 0.1, 2L)
    seconds <- proc.time()[["elapsed"]] - started
    eta <- matrix(fit$eta, nrow = ncol(codes))
    predicted <- max.col(codes %*% eta - fit$offset, ties.method = "first") - 1L
  }
  cat(sprintf("%.2f\t%.3f\n", seconds, mean(predicted == labels)))
  quit(save = "no")
}
split <- match("--", args)
files <- if (is.na(split)) args else args[seq_len(split - 1L)]
libraries <- if (is.na(split)) "" else args[-seq_len(split)]
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat("codes\tmethod\tload\tseconds\ttraining accuracy\n")
for (file in files) {
  runs <- c(lapply(libraries, function(lib) c("corvane", lib)), list(c("LiblineaR", "")))
  for (run in runs) {
    load <- strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(script, "--one", run[[1L]], file, shQuote(run[[2L]])), stdout = TRUE,
                   stderr = FALSE)
    label <- if (nzchar(run[[2L]])) sprintf("%s [%s]", run[[1L]], run[[2L]]) else run[[1L]]
    cat(sprintf("%s\t%s\t%s\t%s\n", basename(file), label, load,
                if (length(out) > 0L) out[length(out)] else "failed"))
  }
}
