# The classifier on the document codes: trained inside the loop (supervised) or
# once after it, with each learner type, it separates classes tied to topics.

held_out_accuracy <- function(model, corpus) {
  scores <- corvane_predict(model, corpus$documents)
  mean(max.col(scores, ties.method = "first") - 1L == corpus$labels)
}

test_that("every learner type separates classes tied to topics", {
  train <- synthetic_corpus(90L, seed = 3L)
  test <- synthetic_corpus(60L, seed = 4L)
  for (type in c(0L, 2L, 3L)) {
    for (supervised in c(TRUE, FALSE)) {
      model <- corvane_train(train$documents, train$labels, ntopics = 3, em_max_iter = 8,
                             var_max_iter = 10, supervised = supervised, svm_alg_type = type,
                             initial_c = 1, delta_ell = 1)
      label <- sprintf("type %d, supervised %s", type, supervised)
      eta <- matrix(model[[5L]], nrow = 3L)
      expect_true(all(is.finite(eta)), label = label)
      expect_gt(sd(as.vector(eta)), 0, label = label)
      # All-equal scores would give a third.
      expect_gte(held_out_accuracy(model, test), 0.9, label = label)
      mu <- matrix(model[[4L]], nrow = 3L)  # one column per training document
      if (type == 3L) expect_true(all(mu == 0), label = label)
      else expect_gt(sum(mu), 0, label = label)
    }
  }
})

test_that("classes no document has get zero weights and no dual variables", {
  train <- synthetic_corpus(60L, seed = 5L)
  keep <- train$labels < 2L  # labels {0, 1} of class_num 3
  for (type in c(0L, 2L, 3L)) {
    model <- corvane_train(train$documents[keep], train$labels[keep], ntopics = 2,
                           class_num = 3L, em_max_iter = 3, supervised = TRUE,
                           svm_alg_type = type, delta_ell = 1)
    eta <- matrix(model[[5L]], nrow = 2L)  # one column per class
    expect_identical(eta[, 3L], c(0, 0), label = sprintf("type %d", type))
    expect_gt(sum(abs(eta[, 1:2])), 0, label = sprintf("type %d", type))
    mu <- matrix(model[[4L]], nrow = 3L)
    expect_true(all(mu[3L, ] == 0), label = sprintf("type %d", type))
  }
})

test_that("prediction keeps accepting any initial_c_", {
  corpus <- synthetic_corpus(6L)
  model <- corvane_train(corpus$documents, corpus$labels, ntopics = 2, em_max_iter = 1)
  expect_identical(dim(corvane_predict(model, corpus$documents, initial_c = -2.5)), c(6L, 3L))
})

test_that("supervised training can be interrupted and run again", {
  corpus <- synthetic_corpus(600L)
  parent <- scratch_parent()
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  outcome <- tryCatch({
    corvane_train(corpus$documents, corpus$labels, ntopics = 10, supervised = TRUE,
                  em_max_iter = 100000L, em_convergence = -1, model_dir = parent)
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  setTimeLimit()
  # A time limit reaches R as its own error, as outside the package.
  expect_identical(outcome, "reached elapsed time limit")
  expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
  for (type in c(0L, 2L)) {
    model <- corvane_train(corpus$documents[1:90], corpus$labels[1:90], ntopics = 3,
                           em_max_iter = 3, supervised = TRUE, svm_alg_type = type,
                           delta_ell = 1, model_dir = parent)
    expect_gte(held_out_accuracy(model, list(documents = corpus$documents[91:150],
                                             labels = corpus$labels[91:150])), 0.9)
  }
})

test_that("identical supervised trainings in one session are identical", {
  # The QP solver adapts its settings while it works; a call must start from
  # the same settings whatever earlier calls solved.
  corpus <- synthetic_corpus(n_docs = 45L)
  fit <- function() {
    set.seed(3)
    model <- few_iterations(corvane(corpus$documents, y = factor(corpus$labels), ntopics = 3L,
                                    em_max_iter = 6L, verbose = FALSE))
    trace <- model$trace
    trace$classifier_seconds <- NULL  # a clock reading
    list(model = model$model[-6L], trace = trace, codes = model$codes)  # not the directory
  }
  expect_identical(fit(), fit())
})
