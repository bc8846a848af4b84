# Unsupervised training and prediction on 20 Newsgroups, per number of topics.
# Each K runs in a fresh R process so that its peak memory is its own.
#
#   Rscript bench/train_newsgroups.R [iterations] [K ...]
#
# Reports per K: seconds per outer iteration split into sparse coding and
# dictionary learning, peak resident memory, coordinate updates per second of
# sparse coding (distinct word-document pairs x K x passes / coding time),
# and documents per second of prediction on the test documents.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")

run_one <- function(K, iterations) {
  library(corvane)
  load(file.path(data_dir, "newsgroup.train.documents.rda"))
  load(file.path(data_dir, "newsgroup.train.labels.rda"))
  load(file.path(data_dir, "newsgroup.test.documents.rda"))
  train_docs <- newsgroup.train.documents
  train_time <- system.time(
    model <- corvane_train(train_docs, newsgroup.train.labels - 1L, ntopics = K,
                           lambda = 0.1, rho = 0.01, var_max_iter = 10L,
                           em_max_iter = iterations - 1L, em_convergence = -1,
                           class_num = 20L))[["elapsed"]]
  profile <- corvane:::last_training_profile()
  predict_time <- system.time(
    scores <- corvane_predict(model, newsgroup.test.documents, var_max_iter = 10L)
  )[["elapsed"]]
  status <- readLines("/proc/self/status")
  peak_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  n <- profile[["iterations"]]
  data.frame(K = K, iterations = n, train_s = round(train_time, 2),
             coding_s_per_iter = round(profile[["coding_seconds"]] / n, 3),
             dict_s_per_iter = round(profile[["dict_seconds"]] / n, 3),
             peak_MiB = round(peak_kb / 1024),
             coding_Mupdates_per_s = round(profile[["coding_pair_passes"]] * K /
                                             profile[["coding_seconds"]] / 1e6, 1),
             predict_docs_per_s = round(length(newsgroup.test.documents) / predict_time))
}

if (length(args) >= 2L && args[[1L]] == "--one") {
  row <- run_one(as.integer(args[[2L]]), as.integer(args[[3L]]))
  write.csv(row, stdout(), row.names = FALSE)
  quit(save = "no")
}

iterations <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3L
Ks <- if (length(args) >= 2L) as.integer(args[-1L]) else c(20L, 50L, 100L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- lapply(Ks, function(K) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--one", K, iterations), stdout = TRUE)
  read.csv(text = out)
})
cat(sprintf("20 Newsgroups, %d training documents, %d outer iterations, %s, %s\n",
            11269L, iterations, Sys.info()[["nodename"]], format(Sys.time(), "%Y-%m-%d")))
print(do.call(rbind, rows), row.names = FALSE)
