# The training start: the native routine is deterministic from the uniform
# dictionary and draws nothing from R's generator; the random start is R's, and
# a given dictionary is checked before anything is created.

start_corpus <- function() synthetic_corpus(60L)

recovered <- function(model, topics) {
  vapply(topics, function(t) max(apply(model[[3L]], 2L, cosine, b = t)), numeric(1))
}

test_that("the uniform start is deterministic and leaves R's generator alone", {
  corpus <- start_corpus()
  args <- train_args(corpus$documents, corpus$labels, ntopics_ = 3L, class_num_ = 3L,
                     em_max_iter_ = 5L)
  set.seed(1)
  seed <- .Random.seed
  first <- call_train(args)
  expect_identical(.Random.seed, seed)
  expect_identical(stable_parts(call_train(args)), stable_parts(first))
  expect_error(call_train(replace(args, "lambda_", list("x"))))
  expect_identical(.Random.seed, seed)
  expect_identical(corvane_train(corpus$documents, corpus$labels, ntopics = 3, initial_c = 16,
                                 nfolds = 5, delta_ell = 1, var_max_iter = 5,
                                 em_max_iter = 5, init = "uniform") |> stable_parts(),
                   stable_parts(first))
  expect_identical(.Random.seed, seed)
})

test_that("both starts recover every topic of the synthetic corpus", {
  corpus <- start_corpus()
  uniform <- corvane_train(corpus$documents, corpus$labels, ntopics = 3, em_max_iter = 30,
                           em_convergence = -1, var_max_iter = 10, init = "uniform")
  expect_gte(min(recovered(uniform, corpus$topics)), 0.99)
  set.seed(3)
  random <- corvane_train(corpus$documents, corpus$labels, ntopics = 3, em_max_iter = 30,
                          var_max_iter = 10)
  expect_gte(min(recovered(random, corpus$topics)), 0.99)
})

test_that("the random start follows set.seed and a failed call keeps the seed", {
  corpus <- synthetic_corpus(12L)
  train <- function(...) corvane_train(corpus$documents, corpus$labels, ntopics = 3,
                                       em_max_iter = 2, ...)
  set.seed(5)
  a <- train()
  set.seed(5)
  expect_identical(stable_parts(train()), stable_parts(a))
  expect_false(identical(stable_parts(train()), stable_parts(a)))
  set.seed(5)
  seed <- .Random.seed
  expect_error(train(lambda = "x"), "lambda_ must be a length 1 Real.", fixed = TRUE)
  expect_identical(.Random.seed, seed)
})

test_that("a given dictionary is renormalised and checked before anything is created", {
  corpus <- synthetic_corpus(12L)
  V <- 30L
  start <- cbind(rep(2, V), c(rep(5, 10), rep(0, 20)), seq_len(V))
  one_step <- function(init, ...) {
    corvane_train(corpus$documents, corpus$labels, ntopics = 3, em_max_iter = 0,
                  var_max_iter = 0, init = init, ...)
  }
  # One coding pass from the given topics, then dictionary learning. (Without any
  # pass every document keeps the same uniform code, and the classifier's solver
  # takes minutes on such identical examples.)
  from_start <- one_step(start)
  expect_equal(stable_parts(from_start),
               stable_parts(one_step(sweep(start, 2L, colSums(start), "/"))), tolerance = 1e-12)
  expect_gt(max(abs(from_start[[3L]] - one_step("uniform")[[3L]])), 0.01)

  parent <- scratch_parent()
  bad <- list(
    list(start[-1L, ], "init_beta_ must be a Real matrix with one row per term and ntopics_ columns."),
    list(start[, 1:2], "init_beta_ must be a Real matrix with one row per term and ntopics_ columns."),
    list(replace(start, 4L, -1), "init_beta_ must hold finite, non-negative values."),
    list(replace(start, 4L, NA), "init_beta_ must hold finite, non-negative values."),
    list(replace(start, 4L, Inf), "init_beta_ must hold finite, non-negative values."),
    list(cbind(start[, 1:2], 0), "init_beta_ must have a positive, finite sum in every column."),
    list("nonsense", "'arg' should be one of"))
  for (case in bad) {
    expect_error(one_step(case[[1L]], model_dir = parent), case[[2L]], fixed = TRUE)
  }
  expect_error(one_step(list(1)), "init must be", fixed = TRUE)
  expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
  # The native routine rejects what the R function would not pass.
  args <- c(unname(train_args(corpus$documents, corpus$labels, ntopics_ = 3L,
                              class_num_ = 3L)), list(1:90))
  expect_error(do.call(.Call, c(list(corvane:::C_corvaneTrainFromDictionary), args)),
               "init_beta_ must be a Real matrix", fixed = TRUE)
})
