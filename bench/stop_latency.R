# How late a time limit is honoured when it fires inside dictionary learning,
# and how much the interrupt checks cost sparse coding.
#
#   Rscript bench/stop_latency.R [library ...]
#
# Each library path (default: the library this R finds) runs in its own R
# process on the same synthetic corpus: 5000 documents of 100 tokens over
# 50,000 terms, K = 100. Reports per library the seconds of one unlimited
# outer iteration split into coding and dictionary learning, then for a time
# limit set to fire half-way through dictionary learning how late the call
# returned (seconds after the limit), and what it returned.
args <- commandArgs(trailingOnly = TRUE)

run_one <- function() {
  library(corvane)
  set.seed(3)
  V <- 50000L
  docs <- lapply(seq_len(5000L), function(i) {
    counts <- tabulate(sample.int(V, 100L, replace = TRUE), V)
    present <- which(counts > 0L)
    matrix(c(rbind(present - 1L, counts[present])), nrow = 2L)
  })
  train <- function() {
    corvane_train(docs, ntopics = 100L, var_max_iter = 20L, em_max_iter = 0L,
                  init = "uniform", model_dir = tempdir())
  }
  elapsed <- system.time(train())[["elapsed"]]
  profile <- corvane:::last_training_profile()
  limit <- profile[["coding_seconds"]] + profile[["dict_seconds"]] / 2
  start <- Sys.time()
  outcome <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    train()
    "finished"
  }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupt")
  setTimeLimit()
  late <- as.numeric(difftime(Sys.time(), start, units = "secs")) - limit
  cat(sprintf("%.2f\t%.2f\t%.2f\t%.2f\t%s\n", profile[["coding_seconds"]],
              profile[["dict_seconds"]], limit, late, outcome))
}

if (length(args) > 0L && args[[1L]] == "--child") {
  run_one()
} else {
  libraries <- if (length(args) > 0L) args else .libPaths()[1L]
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  cat("library\tcoding_s\tdict_s\tlimit_s\tlate_s\toutcome\n")
  for (lib in libraries) {
    env <- sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
    line <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child"), stdout = TRUE,
                    env = env)
    cat(lib, "\t", tail(line, 1L), "\n", sep = "")
  }
}
