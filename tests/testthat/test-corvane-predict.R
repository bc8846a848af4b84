# predict(): new documents in any input form, aligned to the model's
# vocabulary by name, coded without their labels, scored and classified.

# A trained model whose classifier is set by hand: scores must be
# codes %*% eta - offset and the class their argmax.
known_model <- function() {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab)
  eta <- matrix(c(1, 0, 0, 0, 1, 0, 0, 0.5, 2), nrow = 3L)  # K x L, class-major
  model$model[[5L]] <- as.vector(eta)
  model$model[[1L]][7L] <- 0.25  # eta_offset
  list(model = model, eta = eta, corpus = s)
}

test_that("codes are K non-negative values, scores their linear scores, class the argmax", {
  k <- known_model()
  docs <- setNames(k$corpus$documents[1:12], paste0("new", 1:12))
  codes <- predict(k$model, docs, type = "codes")
  scores <- predict(k$model, docs, type = "scores")
  classes <- predict(k$model, docs)
  expect_identical(dim(codes), c(12L, 3L))
  expect_identical(dimnames(codes), list(names(docs), c("topic1", "topic2", "topic3")))
  expect_true(all(codes >= 0))
  expect_equal(unname(scores), unname(codes %*% k$eta - 0.25), tolerance = 1e-12)
  expect_identical(dimnames(scores), list(names(docs), levels(k$corpus$classes)))
  expect_s3_class(classes, "factor")
  expect_identical(levels(classes), levels(k$corpus$classes))
  expect_identical(unname(as.integer(classes)), max.col(scores, ties.method = "first"))
  expect_identical(names(classes), names(docs))
  # The scores and codes are those of the exact prediction entry point.
  m <- k$model$model
  expect_identical(unname(scores),
                   corvane_predict(m, docs, ntopics = 3L, class_num = 3L,
                                   var_max_iter = k$model$settings$predict_passes - 1L,
                                   convergence = k$model$settings$predict_convergence))
})

test_that("new documents are aligned to the model's vocabulary by name", {
  k <- known_model()
  s <- k$corpus
  aligned <- predict(k$model, s$documents, type = "codes")
  dgc <- as_dgc(s$documents, s$vocab)
  # Columns in another order, plus terms the model never saw.
  extra <- Matrix::sparseMatrix(i = c(1L, 1L, 4L), j = c(1L, 2L, 1L), x = c(3, 1, 2),
                                dims = c(nrow(dgc), 2L), dimnames = list(NULL, c("zz", "zy")))
  permuted <- cbind(dgc, extra)[, c(32L, rev(seq_len(30L)), 31L)]
  expect_message(codes <- predict(k$model, permuted, type = "codes"),
                 "6 occurrences of 2 terms not in the model's vocabulary dropped.", fixed = TRUE)
  expect_identical(codes, aligned)
  texts <- paste(as_texts(s$documents, s$vocab), "unseen")
  expect_message(by_text <- predict(k$model, texts, type = "codes"),
                 "30 occurrences of 1 term not in the model's vocabulary dropped", fixed = TRUE)
  expect_equal(unname(by_text), unname(aligned))
  # A document of unseen words alone is left empty, and said so.
  expect_warning(
    expect_message(empty <- predict(k$model, c("zzz qqq", as_texts(s$documents[1], s$vocab))),
                   "document 1 left with no known term", fixed = TRUE),
    "its class is NA")
  expect_length(empty, 2L)
  expect_true(is.na(empty[1L]) && !is.na(empty[2L]))
  # Ids of a list beyond the model's terms are unseen too.
  expect_message(predict(k$model, list(doc_matrix(c(1L, 30L, 45L))), type = "codes"),
                 "2 occurrences of 2 terms")
})

test_that("predict refuses what it cannot use, in the user's words", {
  k <- known_model()
  docs <- k$corpus$documents
  damaged_beta <- k$model
  damaged_beta$model[[3L]][2L, 1L] <- NaN
  negative_beta <- k$model
  negative_beta$model[[3L]][1L, 2L] <- -0.1
  damaged_eta <- k$model
  damaged_eta$model[[5L]][1L] <- NA
  unlabelled <- fit_small(docs)
  cases <- list(
    list(object = damaged_beta, msg = "dictionary holds NaN, infinite or negative entries"),
    list(object = negative_beta, msg = "dictionary holds NaN, infinite or negative entries"),
    list(object = damaged_eta, msg = "weights or constants hold NaN"),
    list(object = unlabelled, msg = "trained without labels (y = NULL)"),
    list(object = k$model, newdata = "ignored", type = "bogus",
         msg = "type must be one of \"class\", \"scores\", \"codes\"; got \"bogus\"."),
    list(object = k$model, newdata = data.frame(a = 1), msg = "newdata must be a list"),
    list(object = k$model, newdata = list(1:3), msg = "newdata must be a list of 2-row"),
    list(object = k$model, missing = TRUE, msg = "newdata is missing"))
  for (case in cases) {
    newdata <- if (is.null(case$newdata)) docs else case$newdata
    type <- if (is.null(case$type)) "class" else case$type
    err <- tryCatch(if (isTRUE(case$missing)) predict(case$object, type = type) else
      predict(case$object, newdata, type = type), error = identity)
    expect_true(grepl(case$msg, conditionMessage(err), fixed = TRUE),
                info = paste(case$msg, "| got:", conditionMessage(err)))
  }
  expect_identical(dim(predict(unlabelled, docs, type = "codes")), c(30L, 3L))
})
