# The SVM core's classification learner with a linear kernel on 20 Newsgroups
# as a sparse two-class problem (newsgroups 1-10 against 11-20, tf-idf rows of
# unit length), side by side in one run with e1071::svm (LIBSVM, kernel
# "linear") and LiblineaR type 3 (L2-regularised hinge loss solved in the dual,
# the same problem without the threshold's equality constraint).
#
#   Rscript bench/svm_linear_newsgroups.R [cost] [tolerance]
#
# Prints training seconds, iterations (only corvane reports them), support
# vectors and test accuracy on the 7505 test documents, with time ratios to
# corvane.
args <- commandArgs(trailingOnly = TRUE)
cost <- if (length(args) >= 1) as.numeric(args[[1]]) else 1
tolerance <- if (length(args) >= 2) as.numeric(args[[2]]) else 0.001
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
suppressPackageStartupMessages(library(corvane))
for (f in c("train.documents", "train.labels", "test.documents", "test.labels")) {
  load(file.path(data_dir, paste0("newsgroup.", f, ".rda")))
}

# Compressed rows of tf-idf weights over the training vocabulary, unit length;
# feature numbers from 1; test terms unseen in training are dropped.
vocabulary <- 1L + max(vapply(newsgroup.train.documents, function(d) max(d[1, ]), 0L))
document_frequency <- tabulate(1L + unlist(lapply(newsgroup.train.documents, function(d) d[1, ])),
                               vocabulary)
idf <- log(length(newsgroup.train.documents) / pmax(document_frequency, 1))
tfidf_rows <- function(documents) {
  features <- vector("list", length(documents))
  values <- vector("list", length(documents))
  for (i in seq_along(documents)) {
    d <- documents[[i]]
    keep <- d[1, ] < vocabulary
    f <- 1L + d[1, keep]
    v <- d[2, keep] * idf[f]
    o <- order(f)
    f <- f[o]
    v <- v[o]
    norm <- sqrt(sum(v^2))
    if (norm > 0) v <- v / norm
    nz <- v != 0
    features[[i]] <- f[nz]
    values[[i]] <- v[nz]
  }
  list(row_start = c(0L, cumsum(lengths(features))), feature = unlist(features),
       value = unlist(values))
}
train <- tfidf_rows(newsgroup.train.documents)
test <- tfidf_rows(newsgroup.test.documents)
y_train <- ifelse(newsgroup.train.labels <= 10, 1, -1)
y_test <- ifelse(newsgroup.test.labels <= 10, 1, -1)
rows_of <- function(rows) rep(seq_len(length(rows$row_start) - 1L), diff(rows$row_start))
# SparseM's compressed rows, which both peers take without densifying.
as_csr <- function(rows) {
  methods::new("matrix.csr", ra = rows$value, ja = rows$feature,
               ia = as.integer(rows$row_start + 1L),
               dimension = c(length(rows$row_start) - 1L, vocabulary))
}
as_sparse <- function(rows) {
  Matrix::sparseMatrix(i = rows_of(rows), j = rows$feature, x = rows$value,
                       dims = c(length(rows$row_start) - 1L, vocabulary))
}
accuracy <- function(scores) mean(sign(scores) == y_test)

results <- list()
show <- function(name) cat(name, ":", paste(names(results[[name]]), signif(results[[name]], 5),
                                           sep = " = ", collapse = ", "), "\n")
# At verbosity 1 the learner reports its iteration count ("done. (N iterations)").
report <- NULL
time_corvane <- system.time(report <- capture.output(
  ours <- corvane:::svm_learn(train, y_train, "classification", "linear", cost = cost,
                              tolerance = tolerance, verbosity = 1)))[["elapsed"]]
iterations <- as.numeric(sub(".*done\\. \\(([0-9]+) iterations\\).*", "\\1",
                             grep("iterations)", report, value = TRUE)[1]))

contribution <- ours$coef[rows_of(train)] * train$value
weights <- tapply(contribution, factor(train$feature, levels = seq_len(vocabulary)), sum)
weights <- as.numeric(weights)
weights[is.na(weights)] <- 0
test_scores <- as.vector(as_sparse(test) %*% weights) - ours$b
results$corvane <- c(seconds = time_corvane, iterations = iterations,
                     accuracy = accuracy(test_scores), support_vectors = sum(ours$coef != 0))
show("corvane")

if (requireNamespace("LiblineaR", quietly = TRUE) && requireNamespace("SparseM", quietly = TRUE)) {
  x_train <- as_csr(train)
  time_liblinear <- system.time(
    fit <- LiblineaR::LiblineaR(x_train, y_train, type = 3, cost = cost, epsilon = tolerance,
                                bias = 1))[["elapsed"]]
  predicted <- predict(fit, as_csr(test))$predictions
  results$LiblineaR <- c(seconds = time_liblinear, iterations = NA,
                         accuracy = mean(as.numeric(as.character(predicted)) == y_test),
                         support_vectors = NA)
  show("LiblineaR")
}

if (requireNamespace("e1071", quietly = TRUE) && requireNamespace("SparseM", quietly = TRUE)) {
  x_train <- as_csr(train)
  time_e1071 <- system.time(
    fit <- e1071::svm(x_train, factor(y_train, levels = c(1, -1)), type = "C-classification",
                      kernel = "linear", cost = cost, tolerance = tolerance, scale = FALSE,
                      cachesize = 40))[["elapsed"]]
  # Linear decision values from the support vectors (rows of the unscaled
  # training matrix): much faster than predict() on sparse rows.
  e1071_weights <- as.vector(Matrix::crossprod(as_sparse(train)[fit$index, , drop = FALSE],
                                               fit$coefs))
  e1071_scores <- as.vector(as_sparse(test) %*% e1071_weights) - fit$rho
  results$e1071 <- c(seconds = time_e1071, iterations = NA,
                     accuracy = accuracy(e1071_scores),
                     support_vectors = fit$tot.nSV)
  show("e1071")
}
table <- do.call(rbind, results)
table <- cbind(table, seconds_ratio_to_corvane = table[, "seconds"] / table["corvane", "seconds"])
cat(sprintf("C = %g, tolerance = %g, %d training and %d test documents, %d features\n", cost,
            tolerance, length(y_train), length(y_test), vocabulary))
print(round(table, 4))
