# Replays stop rules on the traces bench/stop_rule.R kept: where each rule
# would have stopped a training (the iteration, from 1; "-" when it never fires
# within the trace).
#
#   Rscript bench/stop_rule_replay.R OUT_DIR
#
# A rule: the relative change between the means of the last `window` values and
# of the `window` before (window 1: two successive values, the written test),
# at most `tolerance`, after at least three iterations; of the objective, or of
# the objective less the classifier's part ("less svm"); "decrease" counts only
# a fall of the mean (a rise stops too).
args <- commandArgs(trailingOnly = TRUE)
out_dir <- args[[1L]]

windowed <- function(x, window, signed = FALSE) {
  n <- length(x)
  if (n < 2L * window) return(-1)
  before <- 0
  recent <- 0
  for (i in (n - 2L * window + 1L):(n - window)) before <- before + x[i]
  for (i in (n - window + 1L):n) recent <- recent + x[i]
  before <- before / window
  recent <- recent / window
  if (before == 0) return(-1)
  if (signed) max(0, (before - recent) / abs(before)) else abs(recent - before) / abs(before)
}

stop_at <- function(x, window, tolerance, signed) {
  for (n in seq_along(x)) {
    change <- windowed(x[seq_len(n)], window, signed)
    if (n > 3L && change >= 0 && change <= tolerance) return(n)
  }
  NA_integer_
}

rules <- expand.grid(window = c(1L, 3L, 5L, 10L), tolerance = c(1e-4, 1e-3, 3e-3, 1e-2))
files <- list.files(out_dir, pattern = "_trace[.]rds$", full.names = TRUE)
for (file in files) {
  trace <- readRDS(file)
  series <- list(objective = trace$objective)
  if (!is.null(trace$objective_less_svm)) series[["less svm"]] <- trace$objective_less_svm
  for (name in names(series)) for (signed in c(FALSE, TRUE)) {
    at <- mapply(function(w, t) stop_at(series[[name]], w, t, signed), rules$window,
                 rules$tolerance)
    cat(sprintf("%s (%s, %s, %d iterations):\n", basename(file), name,
                if (signed) "decrease" else "change", nrow(trace)))
    shown <- ifelse(is.na(at), "-", as.character(at))
    print(matrix(shown, nrow = length(unique(rules$window)),
                 dimnames = list(paste("window", unique(rules$window)),
                                 paste("tol", format(unique(rules$tolerance))))),
          quote = FALSE)
  }
}
