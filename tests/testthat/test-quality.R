# What makes a model accurate and honest about it: prediction codes as
# training left them, the classifier retrained on those codes, the failure
# warnings, the evaluation helper and cross-validation.

test_that("the separable toy is classified with every default", {
  toy <- separable_toy(seed = 2L)
  set.seed(2)
  model <- suppressWarnings(corvane(toy$texts[!toy$heldout], toy$authors[!toy$heldout],
                                    verbose = FALSE))
  predicted <- predict(model, toy$texts[toy$heldout])
  expect_gte(mean(predicted == toy$authors[toy$heldout]), 0.95)
  expect_gte(model$fit$accuracy, 0.95)
})

# Mixtures of 8 topics over 400 terms, 200 documents of 300 tokens: long
# enough that a few coding passes from the uniform start stay far from
# where training left the codes.
long_mixtures <- function() {
  set.seed(3)
  topics <- sapply(1:8, function(k) {
    p <- stats::rgamma(400L, 0.1)
    p / sum(p)
  })
  lapply(1:200, function(d) {
    w <- stats::rgamma(8L, 0.3)
    counts <- tabulate(sample.int(400L, 300L, replace = TRUE, prob = topics %*% (w / sum(w))),
                       400L)
    present <- which(counts > 0L)
    rbind(as.integer(present - 1L), as.integer(counts[present]))
  })
}

test_that("default prediction codes of training documents stay near their training codes", {
  docs <- long_mixtures()
  set.seed(1)
  model <- corvane(docs, ntopics = 8L, verbose = FALSE)
  gap <- function(codes) mean(abs(codes - model$codes)) / mean(model$codes)
  expect_lt(gap(predict(model, docs, type = "codes")), 0.15)
  # Training's own number of coding passes is not enough (about 20 % off).
  expect_gt(gap(predict(model, docs, type = "codes", passes = model$settings$var_max_iter + 1L)),
            0.15)
  expect_error(predict(model, docs, type = "codes", passes = 0), "passes must be at least 1")
  expect_error(predict(model, docs, type = "codes", convergence = NA), "convergence must be")
})

# The messages of every warning expr raises, muffled.
warnings_of <- function(expr) {
  seen <- character()
  withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seen
}

test_that("the classifier is retrained on the codes prediction makes, and print says so", {
  toy <- separable_toy(seed = 1L)
  fit <- function(classifier) {
    set.seed(1)
    suppressWarnings(corvane(toy$texts, toy$authors, ntopics = 6L, delta_ell = 100,
                             em_max_iter = 20L, classifier = classifier, verbose = FALSE))
  }
  as_written <- fit("training")
  retrained <- fit("prediction")
  # The same dictionary, another classifier.
  expect_identical(retrained$model[[3L]], as_written$model[[3L]])
  expect_false(identical(retrained$model[[5L]], as_written$model[[5L]]))
  # Prediction codes are smaller than the supervised training codes; the
  # retrained classifier's fit is the fit of what prediction gives.
  expect_gt(mean(as_written$codes), 1.2 * mean(predict(as_written, toy$texts, type = "codes")))
  expect_identical(retrained$fit$accuracy, 1)
  expect_identical(predict(retrained, toy$texts), setNames(toy$authors, NULL))
  expect_output(print(retrained),
                "classifier: trained on the training documents coded as prediction codes them")
  expect_output(print(as_written), "classifier: trained on the training codes")
  expect_output(print(retrained),
                "solver: 1-slack structural SVM, each working set solved exactly \\(dense active set\\)")
  expect_output(print(retrained), "training accuracy 1.000 \\(largest class 0.333\\)")
  expect_error(fit("both"), "classifier must be one of \"prediction\", \"training\"")
})

test_that("a collapsed classifier and an unfinished training are warned about", {
  toy <- separable_toy(seed = 1L)
  set.seed(1)
  # A cost this small leaves the weights at rounding level: one class for every
  # document.
  seen <- warnings_of(collapsed <- corvane(toy$texts, toy$authors, ntopics = 3L,
                                           em_max_iter = 5L, initial_c = 1e-15, verbose = FALSE))
  expect_match(seen, "gives class \"[a-z]+\" to 100% of the training documents", all = FALSE)
  expect_equal(collapsed$fit$largest_predicted, 1)
  # Stopped while the objective still falls steeply: the warning, with how far
  # from the threshold; its advice followed settles the training and fits better.
  set.seed(4)
  seen <- warnings_of(short <- corvane(toy$texts, ntopics = 3L, em_max_iter = 10L,
                                       verbose = FALSE))
  expect_match(seen, paste0("stopped at the iteration cap \\(em_max_iter = 10\\) with the ",
                            "objective still moving: its fall of the mean objective over 5 ",
                            "iterations is [0-9.e-]+, [0-9]+ times em_convergence = 0.001"),
               all = FALSE)
  set.seed(4)
  expect_length(warnings_of(settled <- corvane(toy$texts, ntopics = 3L, em_max_iter = 300L,
                                               verbose = FALSE)), 0L)
  expect_identical(settled$status, "converged")
  expect_lt(settled$trace$objective[settled$iterations],
            0.98 * short$trace$objective[short$iterations])
  expect_gt(as.numeric(logLik(settled, toy$texts)), as.numeric(logLik(short, toy$texts)))
  # No evidence either way (fewer iterations than two windows): no warning.
  expect_length(warnings_of(corvane(toy$texts, ntopics = 3L, em_max_iter = 6L,
                                    verbose = FALSE)), 0L)
  set.seed(1)
  good <- warnings_of(corvane(toy$texts, toy$authors, ntopics = 6L, delta_ell = 33,
                              em_max_iter = 20L, verbose = FALSE))
  expect_false(any(grepl("gives class", good)))
})

test_that("the evaluation helper counts precision, recall and the baseline", {
  # Truth a a a a b b c, predicted a a b c b b b: a 2/2 precision, 2/4 recall;
  # b 2/4 and 2/2; c 0/1 and 0/1; an unknown label d counts as missed.
  truth <- c("a", "a", "a", "a", "b", "b", "c", "d")
  predicted <- c("a", "a", "b", "c", "b", "b", "b", "a")
  e <- corvane:::evaluation_of(truth, predicted, c("a", "b", "c"), majority = "a")
  expect_equal(e$accuracy, 4 / 8)
  expect_identical(e$by_class$class, c("a", "b", "c", "d"))
  expect_equal(e$by_class$precision, c(2 / 3, 2 / 4, 0, NA))
  expect_equal(e$by_class$recall, c(2 / 4, 2 / 2, 0, 0))
  expect_equal(e$by_class$f1[1:2], c(2 * (2 / 3) * 0.5 / (2 / 3 + 0.5), 2 * 0.5 / 1.5))
  expect_identical(e$by_class$documents, c(4L, 2L, 1L, 1L))
  expect_identical(unname(e$confusion["a", "c"]), 1L)
  expect_equal(e$majority$accuracy, 4 / 8)
  expect_output(print(e), "accuracy 0.500 on 8 documents \\(majority baseline, always \"a\": 0.500\\)")

  toy <- separable_toy(seed = 1L)
  set.seed(1)
  model <- suppressWarnings(corvane(toy$texts[!toy$heldout], toy$authors[!toy$heldout],
                                    ntopics = 6L, em_max_iter = 10L, verbose = FALSE))
  held <- corvane_evaluate(model, toy$texts[toy$heldout], toy$authors[toy$heldout])
  expect_equal(held$accuracy, mean(predict(model, toy$texts[toy$heldout]) ==
                                     toy$authors[toy$heldout]))
  expect_identical(held$documents, sum(toy$heldout))
  expect_error(corvane_evaluate(model, toy$texts[1:3], toy$authors[1:2]),
               "newdata has 3 documents, y has 2 labels")
  expect_error(corvane_evaluate(list(), toy$texts), "object must be a corvane model")
})

test_that("cross-validation folds are stratified and cover every document once", {
  ids <- rep(0:2, c(10L, 7L, 4L))
  for (k in c(2L, 3L, 5L)) {
    set.seed(k)
    fold <- corvane:::stratified_folds(ids, k)
    expect_true(all(fold %in% seq_len(k)))
    # Within a class, fold sizes differ by at most one.
    for (class in 0:2) expect_lte(diff(range(tabulate(fold[ids == class], k))), 1L)
    # Over all documents too.
    expect_lte(diff(range(tabulate(fold, k))), 1L)
  }
})

test_that("cross-validation is reproducible, marks the best setting and feeds corvane()", {
  toy <- separable_toy(n = 45L, seed = 1L)
  run <- function() {
    set.seed(11)
    suppressWarnings(corvane_cv(toy$texts, toy$authors, grid = list(delta_ell = c(1, 3000)),
                                folds = 3L, ntopics = 3L, em_max_iter = 5L, verbose = FALSE))
  }
  cv <- run()
  expect_identical(run()$accuracy, cv$accuracy)
  expect_s3_class(cv, "data.frame")
  expect_identical(names(cv), c("delta_ell", "accuracy", "sd", "seconds", "best"))
  expect_identical(which(cv$best), which.max(cv$accuracy))
  expect_output(print(cv), "2 settings, 3 folds")
  set.seed(1)
  tuned <- suppressWarnings(corvane(toy$texts, toy$authors, tuned = cv, verbose = FALSE))
  expect_identical(tuned$settings$delta_ell, cv$delta_ell[cv$best])
  expect_identical(tuned$settings$ntopics, 3L)
  expect_identical(tuned$call$tuned, quote(cv))
  set.seed(1)
  overridden <- suppressWarnings(corvane(toy$texts, toy$authors, tuned = cv, ntopics = 4L,
                                         verbose = FALSE))
  expect_identical(overridden$settings$ntopics, 4L)
  expect_error(corvane_cv(toy$texts, toy$authors, grid = list(gamma = 1)),
               "grid has columns that are not settings of corvane\\(\\): gamma")
  expect_error(corvane_cv(toy$texts, toy$authors, grid = list(ntopics = 2), ntopics = 3),
               "ntopics is given both in grid and as a fixed setting")
  expect_error(corvane_cv(toy$texts, NULL), "y must give the class of every document")
  expect_error(corvane(toy$texts, toy$authors, tuned = data.frame()),
               "tuned must be the result of corvane_cv\\(\\)")
})

test_that("the classifier routine checks its inputs", {
  codes <- matrix(c(1, 0, 0, 1), 2L)
  call <- function(...) {
    args <- list(codes_ = codes, labels_ = 0:1, class_num_ = 2L, initial_c_ = 1,
                 delta_ell_ = 1, epsilon_ = 0.1, svm_alg_type_ = 2L)
    args[names(list(...))] <- list(...)
    do.call(.Call, c(list(corvane:::C_corvaneClassifier), unname(args)))
  }
  fit <- call()
  expect_identical(length(fit$eta), 4L)
  expect_true(all(c(1, -1) * (codes %*% matrix(fit$eta, 2L))[1L, ] > -1e-9))
  cases <- list(
    list(list(codes_ = 1:4), "codes_ must be a Real matrix"),
    list(list(codes_ = codes * -1), "codes_ must hold finite, non-negative values"),
    list(list(labels_ = NULL), "labels_ must be a length nd Integer"),
    list(list(labels_ = c(0L, 2L)), "labels_ must lie between 0 and class_num_ - 1"),
    list(list(initial_c_ = 0), "C must be positive"),
    list(list(epsilon_ = -1), "epsilon must be positive"),
    list(list(svm_alg_type_ = 1L), "the learner type must be 0, 2 or 3"))
  for (case in cases) expect_error(do.call(call, case[[1L]]), case[[2L]], fixed = TRUE)
})
