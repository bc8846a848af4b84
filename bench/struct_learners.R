# The structural learners against LiblineaR's Crammer-Singer multi-class SVM
# (type 4), side by side on the same features in one run.
#
#   Rscript bench/struct_learners.R [K ...]          # default: K = 20 100
#
# Features have the shape of the document codes of a K-topic model of the
# 11,269 training documents of 20 Newsgroups: non-negative, mostly zero, a few
# topics per class carrying most of the mass; 20 classes of the corpus' sizes.
# Both sides solve min 1/2 |W|^2 + C sum_i max(0, max_{m != y_i} 1 + w_m x_i - w_{y_i} x_i)
# (no bias; the 1-slack learners get C * n and the zero-one loss 1, as the
# classifier step gives them). Every objective is recomputed here from the
# learned weights with that one formula. Needs the C++ core built in build/
# (`make test-cpp` or the cmake line of the README) and LiblineaR installed.
args <- commandArgs(trailingOnly = TRUE)
Ks <- if (length(args) >= 1L) as.integer(args) else c(20L, 100L)
C <- 1
suppressPackageStartupMessages(library(LiblineaR))

root <- normalizePath(".")
driver <- file.path(tempdir(), "struct_learners_driver")
status <- system2("g++", c("-std=c++17", "-O2", "-I", file.path(root, "src"),
                           file.path(root, "bench", "struct_learners_driver.cpp"),
                           file.path(root, "build", "libcorvane_core.a"), "-o", driver))
if (status != 0L) stop("could not build the driver: is build/libcorvane_core.a there?")

data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
load(file.path(data_dir, "newsgroup.train.labels.rda"))
labels <- as.integer(newsgroup.train.labels) - 1L  # 0..19, as the classifier step writes them
n <- length(labels)
L <- 20L

make_codes <- function(K, seed) {
  set.seed(seed)
  # Each class leans on three topics; every document spreads over a few topics.
  lean <- t(sapply(seq_len(L), function(c) {
    v <- rep(0.02, K)
    v[sample.int(K, 3L)] <- c(1.2, 0.8, 0.5)
    v
  }))
  theta <- matrix(0, n, K)
  for (d in seq_len(n)) {
    mass <- lean[labels[d] + 1L, ] * rgamma(K, shape = 0.6, rate = 1)
    keep <- mass > quantile(mass, 1 - 6 / K)
    theta[d, ] <- ifelse(keep, mass, 0) * 3
  }
  theta
}

write_examples <- function(path, theta) {
  K <- ncol(theta)
  pairs <- matrix(sprintf("%d:%.10f", rep(seq_len(K) - 1L, each = n), theta), n, K)
  writeLines(paste(K, labels, apply(pairs, 1L, paste, collapse = " ")), path)
}

objective <- function(W, theta) {
  scores <- theta %*% t(W)  # n x L
  truth <- scores[cbind(seq_len(n), labels + 1L)]
  others <- scores + 1
  others[cbind(seq_len(n), labels + 1L)] <- -Inf
  hinge <- pmax(0, apply(others, 1L, max) - truth)
  list(value = 0.5 * sum(W^2) + C * sum(hinge),
       accuracy = mean(max.col(scores, ties.method = "first") - 1L == labels))
}

rows <- list()
for (K in Ks) {
  theta <- make_codes(K, 20261220L + K)
  file <- file.path(tempdir(), sprintf("codes_k%d.txt", K))
  write_examples(file, theta)

  time <- system.time(fit <- LiblineaR(theta, labels, type = 4, cost = C, bias = -1))[["elapsed"]]
  W <- matrix(0, L, K)
  W[as.integer(rownames(fit$W)) + 1L, ] <- fit$W
  peer <- objective(W, theta)
  rows[[length(rows) + 1L]] <- data.frame(K = K, learner = "LiblineaR type 4", seconds = time,
                                          objective = peer$value, accuracy = peer$accuracy)

  for (learner in c("joint2", "joint4", "nslack")) {
    weights <- file.path(tempdir(), sprintf("w_%s_%d.txt", learner, K))
    line <- system2(driver, c(file, learner, C, 1, weights), stdout = TRUE)
    fields <- strsplit(line, ",")[[1L]]
    W <- as.matrix(read.table(weights))
    ours <- objective(W, theta)
    rows[[length(rows) + 1L]] <- data.frame(
      K = K, learner = c(joint2 = "1-slack, type 2", joint4 = "1-slack, type 4",
                         nslack = "n-slack")[[learner]],
      seconds = as.numeric(fields[[2L]]), objective = ours$value, accuracy = ours$accuracy)
  }
}
table <- do.call(rbind, rows)
peer <- table[table$learner == "LiblineaR type 4", ]
table$seconds_ratio <- table$seconds / peer$seconds[match(table$K, peer$K)]
table$objective_ratio <- table$objective / peer$objective[match(table$K, peer$K)]
table$accuracy_ratio <- table$accuracy / peer$accuracy[match(table$K, peer$K)]
cat(sprintf("%d examples, %d classes, C = %g, %s, %s\n", n, L, C, Sys.info()[["nodename"]],
            format(Sys.time(), "%Y-%m-%d")))
print(transform(table, seconds = round(seconds, 2), objective = round(objective, 1),
                accuracy = round(accuracy, 4), seconds_ratio = round(seconds_ratio, 2),
                objective_ratio = round(objective_ratio, 4),
                accuracy_ratio = round(accuracy_ratio, 4)), row.names = FALSE)
