# End to end: training recovers well-separated topics, prediction scores the
# documents, and both calls can be interrupted cleanly.

test_that("every true topic is matched by a learned topic", {
  corpus <- synthetic_corpus()
  model <- corvane_train(corpus$documents, corpus$labels, ntopics = 3, lambda = 0.1,
                         rho = 0.01, em_max_iter = 20, var_max_iter = 10)
  beta <- model[[3L]]
  expect_equal(dim(beta), c(30L, 3L))
  expect_equal(colSums(beta), rep(1, 3), tolerance = 1e-6)
  best <- vapply(corpus$topics, function(t) max(apply(beta, 2L, cosine, b = t)), numeric(1))
  expect_gt(min(best), 0.9)

  scores <- corvane_predict(model, corpus$documents)
  expect_identical(dim(scores), c(60L, 3L))
  expect_true(all(is.finite(scores)))
  expect_identical(corvane_predict(model, corpus$documents), scores)
})

test_that("prediction handles empty input, unseen terms and labels", {
  corpus <- synthetic_corpus(12L)
  model <- corvane_train(corpus$documents, corpus$labels, ntopics = 3, em_max_iter = 2)
  expect_identical(dim(corvane_predict(model, list())), c(0L, 3L))
  expect_identical(dim(corvane_predict(model, list(), class_num = 2L)), c(0L, 2L))
  # Term 57 lies beyond the 30-term vocabulary: it is scored as term 29.
  unseen <- corvane_predict(model, list(doc_matrix(c(3L, 57L), c(2L, 1L))))
  last <- corvane_predict(model, list(doc_matrix(c(3L, 29L), c(2L, 1L))))
  expect_identical(unseen, last)
  expect_error(corvane_predict(model, corpus$documents, labels = rep(3L, 12L)),
               "labels_ must lie between 0 and class_num_ - 1.", fixed = TRUE)
  expect_identical(dim(corvane_predict(model, corpus$documents, labels = corpus$labels)),
                   c(12L, 3L))
})

test_that("the prediction call checks its settings before its documents", {
  corpus <- synthetic_corpus(6L)
  model <- corvane_train(corpus$documents, corpus$labels, ntopics = 2, em_max_iter = 1)
  expect_error(corvane_predict(model, "not a list", lambda = "x"),
               "lambda_ must be a length 1 Real.", fixed = TRUE)
  expect_error(corvane_predict(model, "not a list"), "documents_ must be a(n) NewList.",
               fixed = TRUE)
  bad_models <- list(list(), model[1:4], replace(model, 2L, list(c(2, 3, 30, 6))),
                     replace(model, 4L, list(numeric(3))), replace(model, 5L, list(1:6)),
                     replace(model, 1L, list(model[[1L]][-1L])))
  for (bad in bad_models) {
    expect_error(corvane_predict(bad, corpus$documents, ntopics = 2, class_num = 1),
                 "model_ is not a valid model list.", fixed = TRUE)
  }
})

test_that("an interrupted call stops cleanly and leaves no directory", {
  corpus <- synthetic_corpus(600L)
  parent <- scratch_parent()
  interrupted <- function(expr) {
    tryCatch({ expr; "finished" }, interrupt = function(e) "interrupted",
             error = function(e) conditionMessage(e))
  }
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  outcome <- interrupted(corvane_train(corpus$documents, corpus$labels, ntopics = 20,
                                       em_max_iter = 100000L, em_convergence = -1,
                                       model_dir = parent))
  setTimeLimit()
  expect_identical(outcome, "interrupted")
  expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
  # The session stays usable.
  expect_type(corvane_train(corpus$documents[1:5], corpus$labels[1:5], ntopics = 2,
                            em_max_iter = 1, model_dir = parent), "list")
})
