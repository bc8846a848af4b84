# Every input form of the same corpus gives the same model, and every bad
# input is refused in R with a message in the user's words.

test_that("each input form of one corpus gives the identical model", {
  s <- labelled_corpus()
  reference <- fit_small(s$documents, s$classes, vocab = s$vocab)
  dgc <- as_dgc(s$documents, s$vocab)
  forms <- list(
    reversed = list(x = lapply(s$documents, function(d) d[, rev(seq_len(ncol(d))), drop = FALSE]),
                    vocab = s$vocab),
    doubles = list(x = lapply(s$documents, function(d) d + 0), vocab = s$vocab),
    zero_counts = list(x = lapply(s$documents, function(d) cbind(d, c(d[1L, ncol(d)], 0L))),
                       vocab = s$vocab),
    row_names = list(x = lapply(s$documents, function(d) {
      dimnames(d) <- list(c("term", "count"), NULL)
      d
    }), vocab = s$vocab),
    dgCMatrix = list(x = dgc),
    dgRMatrix = list(x = methods::as(dgc, "RsparseMatrix")),
    dgTMatrix = list(x = methods::as(dgc, "TsparseMatrix")),
    dense = list(x = as.matrix(dgc)),
    texts = list(x = as_texts(s$documents, s$vocab)))
  for (name in names(forms)) {
    form <- forms[[name]]
    model <- fit_small(form$x, s$classes, vocab = form$vocab)
    expect_identical(model$model |> stable_parts(), reference$model |> stable_parts(), info = name)
    expect_identical(model$vocab, s$vocab, info = name)
  }
})

test_that("a term repeated within a document has its counts merged", {
  s <- labelled_corpus()
  reference <- fit_small(s$documents, s$classes, vocab = s$vocab)
  split <- s$documents
  d <- split[[1L]]
  split[[1L]] <- cbind(c(d[1L, 1L], 1L), d - rbind(0L, c(1L, rep(0L, ncol(d) - 1L))))
  expect_gt(d[2L, 1L], 1L)
  expect_identical(fit_small(split, s$classes, vocab = s$vocab)$model |> stable_parts(),
                   reference$model |> stable_parts())
  t <- as_triplets(split)
  triplets <- Matrix::sparseMatrix(i = t$i, j = t$j, x = as.double(t$x), repr = "T",
                                   dims = c(length(split), 30L), dimnames = list(NULL, s$vocab))
  expect_identical(fit_small(triplets, s$classes)$model |> stable_parts(), reference$model |> stable_parts())
})

test_that("slam, tm and quanteda matrices give the same model as Matrix", {
  s <- labelled_corpus()
  reference <- fit_small(as_dgc(s$documents, s$vocab), s$classes)
  t <- as_triplets(s$documents)
  if (requireNamespace("slam", quietly = TRUE)) {
    stm <- slam::simple_triplet_matrix(t$i, t$j, t$x, nrow = length(s$documents), ncol = 30L,
                                       dimnames = list(NULL, s$vocab))
    expect_identical(fit_small(stm, s$classes)$model |> stable_parts(), reference$model |> stable_parts())
  }
  if (requireNamespace("tm", quietly = TRUE)) {
    dtm <- tm::as.DocumentTermMatrix(stm, weighting = tm::weightTf)
    expect_identical(fit_small(dtm, s$classes)$model |> stable_parts(), reference$model |> stable_parts())
    tdm <- tm::as.TermDocumentMatrix(t(stm), weighting = tm::weightTf)
    expect_identical(fit_small(tdm, s$classes)$model |> stable_parts(), reference$model |> stable_parts())
  }
  if (requireNamespace("quanteda", quietly = TRUE)) {
    dfm <- quanteda::as.dfm(as_dgc(s$documents, s$vocab))
    expect_identical(fit_small(dfm, s$classes)$model |> stable_parts(), reference$model |> stable_parts())
  }
  skip_if_not(requireNamespace("slam", quietly = TRUE), "slam is not installed")
})

test_that("bad inputs are refused with messages that name what is wrong", {
  s <- labelled_corpus(9L)
  docs <- s$documents
  cases <- list(
    list(x = docs[0], msg = "x holds no documents."),
    list(x = 1:3, msg = "x must be a list of 2-row term-id/count matrices"),
    list(x = data.frame(a = 1), msg = "got an object of class data.frame"),
    list(x = bow_documents(list("a")), msg = "x is the whole result of bow_documents()"),
    list(x = replace(docs, 2L, list(1:4)), msg = "document 2 is not"),
    list(x = replace(docs, 3L, list(doc_matrix(c(0L, -1L)))),
         msg = "whole-number term ids counted from 0; document 3 holds -1"),
    list(x = replace(docs, 4L, list(matrix(c(0, 2.5), 2L))),
         msg = "non-negative whole-number counts; document 4 holds 2.5"),
    list(x = replace(docs, 5L, list(matrix(c(0L, NA), 2L))), msg = "document 5 holds NA"),
    list(x = lapply(docs, function(d) d + c(1L, 0L)), vocab = s$vocab,
         msg = "term ids seem counted from 1"),
    list(x = replace(docs, 6L, list(doc_matrix(40L))), vocab = s$vocab,
         msg = "beyond the vocabulary of 30 terms (ids count from 0): document 6 holds id 40"),
    list(x = lapply(docs, function(d) d[, 0, drop = FALSE]), msg = "every document is empty"),
    list(x = list(doc_matrix(c(0L, 2e9))), msg = "the dictionary would hold 6e+09 values"),
    list(x = docs, y = s$classes[-1], msg = "x has 9 documents, y has 8 labels"),
    list(x = docs, y = replace(s$classes, c(2L, 7L), NA),
         msg = "y has 2 missing labels (documents 2, 7)"),
    list(x = docs, y = s$labels + 0.5, msg = "y must hold whole numbers"),
    list(x = docs, y = list(1), msg = "y must be a factor, character or integer vector"),
    list(x = docs, ntopics = 0, msg = "ntopics must be at least 1; got 0."),
    list(x = docs, ntopics = 2.5, msg = "ntopics must be a whole number; got 2.5."),
    list(x = docs, lambda = -1, msg = "lambda must be non-negative; got -1."),
    list(x = docs, lambda = NaN, msg = "lambda must be a single number; got NaN."),
    list(x = docs, rho = Inf, msg = "rho must be finite; got Inf."),
    list(x = docs, rho = "0.1", msg = "rho must be a single number; got 0.1."),
    list(x = docs, initial_c = 0, msg = "initial_c must be greater than 0; got 0."),
    list(x = docs, lambda = 1e39, msg = "(it is stored in single precision)"),
    list(x = docs, em_convergence = 1e-50, msg = "(it is stored in single precision)"),
    list(x = docs, em_max_iter = -1, msg = "em_max_iter must be non-negative; got -1."),
    list(x = docs, var_max_iter = c(1, 2), msg = "var_max_iter must be a single whole number"),
    list(x = docs, svm_alg_type = 1, msg = "svm_alg_type must be 0, 2 or 3; got 1."),
    list(x = docs, supervised = NA, msg = "supervised must be TRUE or FALSE; got NA."),
    list(x = docs, model_dir = file.path(tempdir(), "no-such-dir"),
         msg = "model_dir must be an existing directory"),
    list(x = docs, init = matrix(1, 2, 2), msg = "init must be a 30 x 3 matrix"),
    list(x = docs, init = "zeros", msg = "init must be one of \"random\", \"uniform\"; got \"zeros\"."))
  for (case in cases) {
    args <- list(x = case$x, y = case$y, ntopics = 3L, verbose = FALSE)
    args[setdiff(names(case), c("x", "y", "msg"))] <- case[setdiff(names(case), c("x", "y", "msg"))]
    err <- tryCatch(do.call(corvane, args), error = identity)
    expect_s3_class(err, "corvane_error")
    expect_null(conditionCall(err))
    expect_true(grepl(case$msg, conditionMessage(err), fixed = TRUE),
                info = paste(case$msg, "| got:", conditionMessage(err)))
  }
})

test_that("a large sparse matrix converts with every count kept", {
  set.seed(1)
  x <- Matrix::rsparsematrix(20000L, 50000L, density = 1e-3,
                             rand.x = function(n) sample.int(5L, n, replace = TRUE))
  corpus <- corvane:::as_corpus(x)
  expect_length(corpus$documents, 20000L)
  expect_identical(sum(vapply(corpus$documents, function(d) sum(d[2L, ]), numeric(1))),
                   sum(x))
})

test_that("native errors of the low-level calls come without a do.call line", {
  err <- tryCatch(corvane_train(list(1:3)), error = identity)
  expect_identical(conditionMessage(err), "document must be a matrix with 2 rows of type Integer.")
  expect_null(conditionCall(err))
  model <- corvane_train(tiny_documents(), ntopics = 2, em_max_iter = 1)
  err <- tryCatch(corvane_predict(model, "x"), error = identity)
  expect_identical(conditionMessage(err), "documents_ must be a(n) NewList.")
  expect_null(conditionCall(err))
})
