# Every argument of the training entry point, wrong in type and in length,
# fails with exactly its own message.

scalar_cases <- data.frame(
  arg = c("ntopics_", "class_num_", "initial_c_", "lambda_", "rho_", "nfolds_", "delta_ell_",
          "supervised_", "primal_svm_", "var_max_iter_", "convergence_", "em_max_iter_",
          "em_convergence_", "svm_alg_type_"),
  kind = c("Integer", "Integer", "Real", "Real", "Real", "Integer", "Real", "Logical", "Logical",
           "Integer", "Real", "Integer", "Real", "Integer"),
  stringsAsFactors = FALSE)

wrong_type <- list(Integer = 2.0, Real = 1L, Logical = 1L)
wrong_length <- list(Integer = c(2L, 2L), Real = c(1, 1), Logical = c(TRUE, FALSE))

test_that("each scalar setting checks its type and its length", {
  for (i in seq_len(nrow(scalar_cases))) {
    arg <- scalar_cases$arg[i]
    kind <- scalar_cases$kind[i]
    message <- sprintf("%s must be a length 1 %s.", arg, kind)
    for (bad in list(wrong_type[[kind]], wrong_length[[kind]], NULL)) {
      args <- train_args()
      args[arg] <- list(bad)
      expect_error(call_train(args), message, fixed = TRUE, info = arg)
    }
  }
})

test_that("the first wrong argument in table order is the one reported", {
  args <- train_args(ntopics_ = c(2L, 3L), lambda_ = "x", model_dir_ = NA_character_)
  expect_error(call_train(args), "ntopics_ must be a length 1 Integer.", fixed = TRUE)
  args <- train_args(documents = "not a list", ntopics_ = c(2L, 3L))
  expect_error(call_train(args), "documents_ must be a(n) NewList.", fixed = TRUE)
  args <- train_args(labels = 1:2, ntopics_ = c(2L, 3L))
  expect_error(call_train(args), "class labels must have same length as documents.", fixed = TRUE)
})

test_that("labels are checked for length before type", {
  cases <- list(
    list(labels = c(0, 1, 0), message = "labels_ must be a length nd Integer."),
    list(labels = c("a", "b", "c"), message = "labels_ must be a length nd Integer."),
    list(labels = c(0, 1), message = "class labels must have same length as documents."),
    list(labels = 0:3, message = "class labels must have same length as documents."),
    list(labels = c(TRUE, FALSE), message = "class labels must have same length as documents."))
  for (case in cases) {
    expect_error(call_train(train_args(labels = case$labels)), case$message, fixed = TRUE)
  }
})

test_that("NULL labels are accepted", {
  expect_type(call_train(train_args(labels = NULL)), "list")
})

test_that("documents must be 2-row integer matrices of non-negative values", {
  cases <- list(
    list(doc = matrix(1:6, nrow = 3), message = "document must be a matrix with 2 rows of type Integer."),
    list(doc = matrix(c(1, 2), nrow = 2), message = "document must be a matrix with 2 rows of type Integer."),
    list(doc = 1:4, message = "document must be a matrix with 2 rows of type Integer."),
    list(doc = doc_matrix(-1L), message = "document must hold non-negative term ids and counts."),
    list(doc = doc_matrix(1L, -2L), message = "document must hold non-negative term ids and counts."),
    list(doc = doc_matrix(NA_integer_), message = "document must hold non-negative term ids and counts."),
    list(doc = doc_matrix(1L, NA_integer_), message = "document must hold non-negative term ids and counts."))
  for (case in cases) {
    docs <- c(tiny_documents(), list(case$doc))
    expect_error(call_train(train_args(documents = docs, labels = NULL)), case$message,
                 fixed = TRUE)
  }
})

test_that("range checks follow the type check of their argument", {
  cases <- list(
    list(args = list(ntopics_ = 0L), message = "ntopics_ must be positive."),
    list(args = list(ntopics_ = -3L, class_num_ = "x"), message = "ntopics_ must be positive."),
    list(args = list(class_num_ = 0L), message = "class_num_ must be positive."),
    list(args = list(class_num_ = 0L, initial_c_ = 1L), message = "class_num_ must be positive."),
    list(args = list(class_num_ = 1L), message = "labels_ must lie between 0 and class_num_ - 1."),
    list(args = list(labels_ = c(0L, -1L, 0L)),
         message = "labels_ must lie between 0 and class_num_ - 1."),
    list(args = list(labels_ = c(0L, NA, 0L)),
         message = "labels_ must lie between 0 and class_num_ - 1."),
    list(args = list(labels_ = c(0L, 2L, 0L), initial_c_ = 1L),
         message = "labels_ must lie between 0 and class_num_ - 1."),
    list(args = list(initial_c_ = 0), message = "initial_c_ must be positive."),
    list(args = list(initial_c_ = -2.5), message = "initial_c_ must be positive."),
    list(args = list(initial_c_ = NA_real_), message = "initial_c_ must be positive."),
    list(args = list(initial_c_ = 0, lambda_ = "x"), message = "initial_c_ must be positive."),
    list(args = list(initial_c_ = 1L), message = "initial_c_ must be a length 1 Real."),
    list(args = list(lambda_ = NA_real_), message = "lambda_ must not be NA."),
    list(args = list(lambda_ = NaN), message = "lambda_ must not be NA."),
    list(args = list(lambda_ = NA_real_, rho_ = 1L), message = "lambda_ must not be NA."),
    list(args = list(rho_ = NA_real_), message = "rho_ must not be NA."),
    list(args = list(nfolds_ = NA_integer_), message = "nfolds_ must not be NA."),
    list(args = list(delta_ell_ = NA_real_), message = "delta_ell_ must not be NA."),
    list(args = list(supervised_ = NA), message = "supervised_ must not be NA."),
    list(args = list(primal_svm_ = NA), message = "primal_svm_ must not be NA."),
    list(args = list(var_max_iter_ = NA_integer_), message = "var_max_iter_ must not be NA."),
    list(args = list(convergence_ = NA_real_), message = "convergence_ must not be NA."),
    list(args = list(em_max_iter_ = NA_integer_), message = "em_max_iter_ must not be NA."),
    list(args = list(em_convergence_ = NA_real_), message = "em_convergence_ must not be NA."),
    list(args = list(lambda_ = 1e39),
         message = "lambda_ must be at most 3.40282e+38 in size: it is stored in single precision."),
    list(args = list(em_convergence_ = -1e39, svm_alg_type_ = 1L),
         message = "em_convergence_ must be at most 3.40282e+38 in size: it is stored in single precision."),
    list(args = list(ntopics_ = NA_integer_), message = "ntopics_ must be positive."),
    list(args = list(svm_alg_type_ = NA_integer_), message = "svm_alg_type_ must be 0, 2 or 3."),
    list(args = list(svm_alg_type_ = 1L), message = "svm_alg_type_ must be 0, 2 or 3."),
    list(args = list(svm_alg_type_ = 4L, model_dir_ = 1), message = "svm_alg_type_ must be 0, 2 or 3."),
    list(args = list(model_dir_ = 1), message = "model_dir_ must be a non-empty Character."),
    list(args = list(model_dir_ = character()), message = "model_dir_ must be a non-empty Character."),
    list(args = list(model_dir_ = NA_character_), message = "model_dir_ must be a non-empty Character."),
    list(args = list(model_dir_ = ""), message = "model_dir_ must be a non-empty Character."),
    list(args = list(model_dir_ = 1, documents_ = list(1:3), labels_ = NULL),
         message = "model_dir_ must be a non-empty Character."))
  for (case in cases) {
    args <- do.call(train_args, case$args)
    expect_error(call_train(args), case$message, fixed = TRUE)
  }
  # Labels may be NULL whatever class_num_ is.
  expect_type(call_train(train_args(labels = NULL, class_num_ = 1L)), "list")
})

test_that("settings accept any valid value of their type", {
  expect_type(call_train(train_args(initial_c_ = 1e-3, nfolds_ = 0L,
                                    svm_alg_type_ = 0L)), "list")
})

test_that("both thin wrappers refuse NA settings and numbers single precision cannot hold", {
  docs <- tiny_documents()
  model <- call_train(train_args())
  # Training's range checks refuse NA in their own words; prediction has none.
  training_text <- c(ntopics_ = "ntopics_ must be positive.",
                     class_num_ = "class_num_ must be positive.",
                     initial_c_ = "initial_c_ must be positive.",
                     svm_alg_type_ = "svm_alg_type_ must be 0, 2 or 3.")
  na_of <- list(Integer = NA_integer_, Real = NA_real_, Logical = NA)
  too_large <- "%s must be at most 3.40282e+38 in size: it is stored in single precision."
  for (i in seq_len(nrow(scalar_cases))) {
    arg <- scalar_cases$arg[i]
    kind <- scalar_cases$kind[i]
    rows <- list(list(value = na_of[[kind]], predict = sprintf("%s must not be NA.", arg)))
    if (kind == "Real") {
      rows <- c(rows, list(list(value = NaN, predict = sprintf("%s must not be NA.", arg)),
                           list(value = 1e39, predict = sprintf(too_large, arg))))
    }
    for (row in rows) {
      setting <- stats::setNames(list(row$value), sub("_$", "", arg))
      train <- if (is.na(row$value) && arg %in% names(training_text)) training_text[[arg]] else
        row$predict
      info <- paste(arg, format(row$value))
      expect_error(do.call(corvane_train, c(list(docs, c(0L, 1L, 0L)), setting)), train,
                   fixed = TRUE, info = info)
      expect_error(do.call(corvane_predict, c(list(model, docs), setting)), row$predict,
                   fixed = TRUE, info = info)
    }
  }
  # The written checks that come first still win: a wrong type in prediction, the
  # documents in training.
  expect_error(corvane_predict(model, docs, lambda = "x", var_max_iter = NA_integer_),
               "lambda_ must be a length 1 Real.", fixed = TRUE)
  expect_error(corvane_train("not a list", lambda = NA_real_), "documents_ must be a(n) NewList.",
               fixed = TRUE)
  # A whole number beyond the integers is no Integer (not an NA).
  expect_error(corvane_train(docs, em_max_iter = 1e10), "em_max_iter_ must be a length 1 Integer.",
               fixed = TRUE)
})
