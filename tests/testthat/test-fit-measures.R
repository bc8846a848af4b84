# The held-out fit measure: a model with the corpus's own number of topics
# explains new documents of those topics better than one topic does, and
# prediction codes come as proportions or sparse on request.

test_that("logLik and perplexity of new documents prefer the true number of topics", {
  train <- synthetic_corpus(60L, seed = 7L)
  new <- synthetic_corpus(30L, seed = 8L)
  fit <- function(K) {
    set.seed(5)
    few_iterations(corvane(train$documents, ntopics = K, em_max_iter = 8L, verbose = FALSE))
  }
  three <- fit(3L)
  one <- fit(1L)
  ll3 <- logLik(three, new$documents)
  ll1 <- logLik(one, new$documents)
  expect_s3_class(ll3, "logLik")
  expect_identical(attr(ll3, "nobs"), sum(vapply(new$documents, function(d) sum(d[2L, ]), 0)))
  expect_true(is.finite(ll3) && ll3 < 0)
  expect_gt(as.numeric(ll3), as.numeric(ll1))
  expect_lt(corvane_perplexity(three, new$documents), corvane_perplexity(one, new$documents))
  expect_equal(corvane_perplexity(three, new$documents), exp(-as.numeric(ll3) / attr(ll3, "nobs")))
  expect_error(logLik(three), "newdata is missing")
})

test_that("codes come raw, as proportions, or as a sparse Matrix", {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab)
  raw <- predict(model, s$documents, type = "codes")
  shares <- predict(model, s$documents, type = "codes", scale = "proportions")
  expect_equal(unname(rowSums(shares)), rep(1, nrow(raw)))
  expect_equal(shares, raw / rowSums(raw))
  skip_if_not_installed("Matrix")
  sparse <- predict(model, s$documents, type = "codes", sparse = TRUE)
  expect_s4_class(sparse, "sparseMatrix")
  expect_identical(as.matrix(sparse), raw)
  expect_error(predict(model, s$documents, type = "codes", scale = "sum"), "scale must be one of")
})
