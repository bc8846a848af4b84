# Supervised training on 20 Newsgroups: held-out accuracy per number of topics
# and coupling, with the time of each part of an outer iteration; and the
# classifier step's learner against LiblineaR type 4 on the same document codes.
# Each setting runs in a fresh R process so that its peak memory is its own.
#
#   Rscript bench/classifier_newsgroups.R [iterations] [K ...]
#
# Only the training documents are used: a fifth of them (every fifth) is held
# out for the figures, the rest trains.
args <- commandArgs(trailingOnly = TRUE)
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")

load_split <- function() {
  load(file.path(data_dir, "newsgroup.train.documents.rda"))
  load(file.path(data_dir, "newsgroup.train.labels.rda"))
  held <- seq_along(newsgroup.train.documents) %% 5L == 0L
  labels <- as.integer(newsgroup.train.labels) - 1L
  list(train = newsgroup.train.documents[!held], train_labels = labels[!held],
       test = newsgroup.train.documents[held], test_labels = labels[held])
}

accuracy <- function(scores, labels) mean(max.col(scores, ties.method = "first") - 1L == labels)

peak_mib <- function() {
  status <- readLines("/proc/self/status")
  round(as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024)
}

# Document codes: with the identity as classifier, a model's class scores are the codes.
codes_of <- function(model, documents) {
  K <- model[[2L]][1L]
  D <- model[[2L]][4L]
  coder <- model
  coder[[1L]][7L] <- 0                                      # eta_offset
  coder[[2L]][2L] <- K                                      # one "class" per topic
  coder[[4L]] <- numeric(K * D)
  coder[[5L]] <- as.vector(diag(K))
  corvane_predict(coder, documents, class_num = K, var_max_iter = 10L)
}

run_one <- function(K, iterations, coupling) {
  library(corvane)
  s <- load_split()
  supervised <- coupling != "after"
  train_time <- system.time(
    model <- corvane_train(s$train, s$train_labels, ntopics = K, class_num = 20L,
                           lambda = 0.1, rho = 0.01, var_max_iter = 10L, initial_c = 1,
                           delta_ell = 1, supervised = supervised,
                           primal_svm = coupling != "dual", svm_alg_type = 2L,
                           em_max_iter = iterations - 1L, em_convergence = -1))[["elapsed"]]
  profile <- corvane:::last_training_profile()
  n <- profile[["iterations"]]
  row <- data.frame(K = K, coupling = coupling, iterations = n,
                    accuracy = round(accuracy(corvane_predict(model, s$test, var_max_iter = 10L),
                                              s$test_labels), 3),
                    coding_s = round(profile[["coding_seconds"]] / n, 2),
                    dict_s = round(profile[["dict_seconds"]] / n, 2),
                    classifier_s = round(profile[["classifier_seconds"]] / if (supervised) n else 1, 2),
                    train_s = round(train_time, 1), peak_MiB = peak_mib())
  if (!supervised && requireNamespace("LiblineaR", quietly = TRUE)) {
    train_codes <- codes_of(model, s$train)
    test_codes <- codes_of(model, s$test)
    peer_time <- system.time(
      peer <- LiblineaR::LiblineaR(train_codes, s$train_labels, type = 4L, cost = 1)
    )[["elapsed"]]
    row$liblinear_accuracy <- round(mean(predict(peer, test_codes)$predictions == s$test_labels), 3)
    row$liblinear_s <- round(peer_time, 2)
  }
  row
}

if (length(args) >= 2L && args[[1L]] == "--one") {
  row <- run_one(as.integer(args[[2L]]), as.integer(args[[3L]]), args[[4L]])
  write.csv(row, stdout(), row.names = FALSE)
  quit(save = "no")
}

iterations <- if (length(args) >= 1L) as.integer(args[[1L]]) else 10L
Ks <- if (length(args) >= 2L) as.integer(args[-1L]) else c(20L, 50L, 100L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- list()
for (K in Ks) for (coupling in c("primal", "dual", "after")) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", K, iterations, coupling),
                 stdout = TRUE)
  rows[[length(rows) + 1L]] <- read.csv(text = out)
}
cat(sprintf("20 Newsgroups training documents (4/5 train, 1/5 held out), %d outer iterations, %s, %s\n",
            iterations, Sys.info()[["nodename"]], format(Sys.time(), "%Y-%m-%d")))
all_columns <- unique(unlist(lapply(rows, names)))
rows <- lapply(rows, function(r) { r[setdiff(all_columns, names(r))] <- NA; r[all_columns] })
print(do.call(rbind, rows), row.names = FALSE)
