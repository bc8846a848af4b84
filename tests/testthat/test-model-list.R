# The model list's layout: six unnamed elements of fixed types and shapes.

test_that("the model list has the documented types and shapes", {
  docs <- list(doc_matrix(c(0L, 5L)), doc_matrix(2L), doc_matrix(integer()))
  model <- call_train(train_args(documents = docs, labels = c(0L, 1L, 2L), ntopics_ = 3L,
                                 class_num_ = 3L))
  expect_null(names(model))
  expect_length(model, 6L)
  expect_type(model[[1L]], "double")
  expect_length(model[[1L]], 9L)
  expect_identical(model[[2L]], c(3L, 3L, 6L, 3L))   # K, L, V = largest id + 1, D
  expect_identical(dim(model[[3L]]), c(6L, 3L))
  expect_type(model[[4L]], "double")
  expect_length(model[[4L]], 9L)   # L x D
  expect_length(model[[5L]], 9L)   # K x L
  expect_type(model[[6L]], "character")
  expect_length(model[[6L]], 1L)
})

test_that("settings reach the model as 32-bit floats and gamma follows lambda", {
  model <- call_train(train_args(lambda_ = 0.1, rho_ = 0.3, delta_ell_ = 2.5, initial_c_ = 4))
  f32 <- function(x) as.double(readBin(writeBin(x, raw(), size = 4), "double", size = 4))
  expect_identical(model[[1L]][1:5], c(2.5, f32(0.1), f32(0.3), f32(0.1), 4))
  expect_identical(model[[1L]][8L], 0.001)   # rate_epsilon
})

test_that("a corpus whose documents are all empty gives an empty vocabulary", {
  docs <- list(doc_matrix(integer()), doc_matrix(integer()))
  model <- call_train(train_args(documents = docs, labels = NULL))
  expect_identical(model[[2L]][3L], 0L)
  expect_identical(dim(model[[3L]]), c(0L, 2L))
})

test_that("the entry points are registered with their arities", {
  routines <- getDLLRegisteredRoutines("corvane")$.Call
  expect_identical(routines$corvaneTrain$numParameters, 17L)
  expect_identical(routines$corvaneTest$numParameters, 18L)
  expect_identical(routines$corvaneTrainRecord$numParameters, 20L)
  expect_identical(routines$corvaneTestCodes$numParameters, 18L)
})

test_that("the result survives a garbage collection at every allocation", {
  docs <- tiny_documents()
  # A failure inside must not leave the rest of the suite under torture.
  on.exit(gctorture(FALSE), add = TRUE)
  gctorture(TRUE)
  model <- call_train(train_args(documents = docs, em_max_iter_ = 0L, var_max_iter_ = 1L))
  scores <- corvane_predict(model, docs, var_max_iter = 1L)
  gctorture(FALSE)
  expect_length(model, 6L)
  expect_identical(dim(scores), c(3L, 2L))
})

test_that("the training record and the codes survive a garbage collection at every allocation", {
  docs <- tiny_documents()
  args <- unname(train_args(documents = docs, em_max_iter_ = 0L, var_max_iter_ = 1L))
  # A failure inside must not leave the rest of the suite under torture.
  on.exit(gctorture(FALSE), add = TRUE)
  gctorture(TRUE)
  record <- do.call(.Call, c(list(corvane:::C_corvaneTrainRecord), args, list(NULL, FALSE, 5L)))
  coded <- do.call(.Call, c(list(corvane:::C_corvaneTestCodes, record$model, docs, NULL),
                            args[3:17]))
  gctorture(FALSE)
  expect_identical(stable_parts(record$model),
                   stable_parts(do.call(.Call, c(list(corvane:::C_corvaneTrainRecord), args,
                                                 list(NULL, FALSE, 5L)))$model))
  expect_identical(dim(record$trace), c(1L, 3L))
  expect_identical(dim(record$codes), c(3L, 2L))
  expect_identical(lengths(record$word_topics), vapply(docs, ncol, integer(1)))
  expect_identical(names(coded), c("scores", "codes", "loss"))
  expect_length(coded$loss, 3L)
  expect_identical(dim(coded$codes), c(3L, 2L))
})
