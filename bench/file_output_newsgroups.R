# What writing files costs a training call on 20 Newsgroups: the same trainings
# with two installed builds of the package (before and after a change), started
# side by side in one run, each in a fresh R process. 3 outer iterations, no
# supervision, uniform start, var_max_iter = 10, one thread.
#
#   Rscript bench/file_output_newsgroups.R LIB_BEFORE LIB_AFTER [K ...]
#
# Per K, build and routine (corvane(): the record routine; corvane_train():
# corvaneTrain, every file) it prints the call's seconds and its split into
# coding, dictionary and classifier; "other" is the rest of the call: the final
# coding pass, the files and the R layer.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")

run_one <- function(lib, routine, K) {
  library(corvane, lib.loc = lib)
  load(file.path(data_dir, "newsgroup.train.documents.rda"))
  load(file.path(data_dir, "newsgroup.train.labels.rda"))
  docs <- newsgroup.train.documents
  labels <- newsgroup.train.labels - 1L
  seconds <- system.time(
    if (routine == "corvane") {
      corvane(docs, factor(labels), ntopics = K, supervised = FALSE, var_max_iter = 10L,
              em_max_iter = 2L, em_convergence = -1, init = "uniform", verbose = FALSE)
    } else {
      corvane_train(docs, labels, ntopics = K, var_max_iter = 10L, em_max_iter = 2L,
                    em_convergence = -1, class_num = 20L, init = "uniform")
    })[["elapsed"]]
  p <- corvane:::last_training_profile()
  data.frame(K = K, routine = routine, call_s = round(seconds, 2),
             coding_s = round(p[["coding_seconds"]], 2), dict_s = round(p[["dict_seconds"]], 2),
             classifier_s = round(p[["classifier_seconds"]], 2),
             other_s = round(seconds - p[["coding_seconds"]] - p[["dict_seconds"]] -
                               p[["classifier_seconds"]], 2))
}

if (length(args) >= 1L && args[[1L]] == "--one") {
  write.csv(run_one(args[[2L]], args[[3L]], as.integer(args[[4L]])), stdout(), row.names = FALSE)
  quit(save = "no")
}

libs <- c(before = args[[1L]], after = args[[2L]])
Ks <- if (length(args) >= 3L) as.integer(args[-(1:2)]) else c(20L, 100L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- list()
for (K in Ks) {
  # All four runs of one K at once, so that before and after share the machine's load.
  jobs <- expand.grid(build = names(libs), routine = c("corvane", "corvane_train"),
                      stringsAsFactors = FALSE)
  outputs <- vapply(seq_len(nrow(jobs)), function(i) tempfile(fileext = ".csv"), "")
  for (i in seq_len(nrow(jobs))) {
    command <- paste(shQuote(c(file.path(R.home("bin"), "Rscript"), script, "--one",
                               libs[[jobs$build[i]]], jobs$routine[i], K)), collapse = " ")
    system(sprintf("(%s > %s 2> %s.err; touch %s.done)", command, shQuote(outputs[i]),
                   shQuote(outputs[i]), shQuote(outputs[i])), wait = FALSE)
  }
  while (!all(file.exists(paste0(outputs, ".done")))) Sys.sleep(2)
  for (i in seq_len(nrow(jobs))) {
    if (length(readLines(outputs[i])) < 2L) stop(paste(readLines(paste0(outputs[i], ".err")),
                                                       collapse = "\n"))
  }
  for (i in seq_len(nrow(jobs))) rows[[length(rows) + 1L]] <- cbind(build = jobs$build[i],
                                                                   read.csv(outputs[i]))
}
cat(sprintf("20 Newsgroups, 11269 training documents, 3 outer iterations, %s, %s, one thread\n",
            Sys.info()[["nodename"]], format(Sys.time(), "%Y-%m-%d")))
print(do.call(rbind, rows), row.names = FALSE)
