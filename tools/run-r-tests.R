# Runs the testthat suite against the installed package and ends with one
# summary line; exits non-zero on any failure or error.
library(testthat)
# Our own runs include what CRAN machines skip (for example more than two threads).
Sys.setenv(NOT_CRAN = "true")
library(corvane)
results <- as.data.frame(test_dir("tests/testthat", package = "corvane",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
# testthat makes a snapshot folder even when no test takes a snapshot.
snaps <- file.path("tests/testthat", "_snaps")
if (dir.exists(snaps) && length(list.files(snaps, recursive = TRUE)) == 0L) unlink(snaps, recursive = TRUE)
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
