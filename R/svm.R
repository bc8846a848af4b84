# The SVM core's classification and regression learners, reached directly for
# peer comparisons and benchmarks (internal: the topic model trains its own
# classifier). `x` is a numeric matrix (one row per example) or a compressed
# row list(row_start, feature, value) with feature numbers from 1.

svm_rows <- function(x) {
  if (is.list(x)) return(x)
  x <- as.matrix(x)
  nonzero <- x != 0
  counts <- rowSums(nonzero)
  transposed <- t(x)
  list(row_start = c(0L, as.integer(cumsum(counts))),
       feature = as.integer(row(transposed)[t(nonzero)]),
       value = as.double(transposed[t(nonzero)]))
}

svm_learn <- function(x, y, type = c("classification", "regression"),
                      kernel = c("linear", "rbf"), gamma = 1, cost = 1, epsilon = 0.1,
                      tolerance = 0.001, bias = TRUE, cache_mb = 40, verbosity = 0) {
  type <- match.arg(type)
  kernel <- match.arg(kernel)
  rows <- svm_rows(x)
  kernel_settings <- c(if (kernel == "linear") 0 else 2, gamma, 3, 1, 1)
  settings <- c(cost, epsilon, tolerance, as.double(bias), cache_mb, verbosity)
  .Call(C_corvaneSvmLearn, as.integer(rows$row_start), as.integer(rows$feature),
        as.double(rows$value), as.double(y),
        if (type == "classification") 1L else 2L, as.double(kernel_settings),
        as.double(settings))
}
