# Bad inputs of the R layer that used to pass silently or fail obscurely:
# each must now stop (or warn) with a message naming the argument.

bad_inputs_model <- function() {
  s <- labelled_corpus()
  list(model = fit_small(s$documents, s$classes, vocab = s$vocab), corpus = s)
}

# A dense and a sparse document-term matrix of the corpus with column `from`
# renamed to `to` (a repeated name, or NA).
renamed_matrices <- function(s, from, to) {
  dgc <- as_dgc(s$documents[1:6], s$vocab)
  colnames(dgc)[from] <- to
  dense <- as.matrix(dgc)
  list(dense = dense, sparse = dgc)
}

test_that("bad inputs stop with a message naming the argument", {
  k <- bad_inputs_model()
  s <- k$corpus
  repeated <- renamed_matrices(s, 3L, s$vocab[1L])
  missing <- renamed_matrices(s, 2L, NA)
  big <- .Machine$integer.max
  wide <- matrix(c(big, 1), nrow = 1L, dimnames = list(NULL, c("aa", "ab")))
  docs <- list(doc_matrix(c(0L, 1L), c(2L, 1L)), doc_matrix(c(1L, 2L), c(1L, 3L)))
  nan_eta <- k$model$model
  nan_eta[[5L]][2L] <- NaN
  na_constants <- k$model$model
  na_constants[[1L]][7L] <- NA
  cases <- list(
    # Duplicated or missing term names, in training and in prediction.
    list(run = function() corvane(repeated$dense, ntopics = 2L),
         msg = "x has repeated term names in its columns: \"aa\" names columns 1 and 3."),
    list(run = function() corvane(missing$sparse, ntopics = 2L),
         msg = "x has columns with no term name (NA): column 2."),
    list(run = function() predict(k$model, repeated$sparse),
         msg = "newdata has repeated term names in its columns: \"aa\" names columns 1 and 3."),
    list(run = function() predict(k$model, missing$dense),
         msg = "newdata has columns with no term name (NA): column 2."),
    # A document of more tokens than a 32-bit total holds.
    list(run = function() corvane(wide, ntopics = 2L),
         msg = paste("x holds more than 2147483647 tokens in document 1",
                     "(the most one document may hold).")),
    list(run = function() predict(k$model, wide),
         msg = "newdata holds more than 2147483647 tokens in document 1"),
    list(run = function() corvane_train(c(docs, list(doc_matrix(0:1, c(big, 1L)))), ntopics = 2L),
         msg = "corvane_train: document 3 holds more than 2147483647 tokens"),
    list(run = function() corvane_predict(k$model$model, list(doc_matrix(0:1, c(big, 1L)))),
         msg = "corvane_predict: document 1 holds more than 2147483647 tokens"),
    list(run = function() call_train(train_args(documents = list(doc_matrix(0:1, c(big, 1L))),
                                                labels = 0L)),
         msg = "document must hold at most 2147483647 tokens (its counts' sum)."),
    # Corpora with nothing to learn from.
    list(run = function() corvane_train(rep(list(doc_matrix(integer())), 3L), ntopics = 2L),
         msg = "corvane_train needs words to learn topics from: every document is empty (2 x 0)."),
    list(run = function() corvane_train(c(docs, list(doc_matrix(0:2, c(0L, 0L, 0L)))),
                                        ntopics = 2L),
         msg = "corvane_train: document 3 holds only zero counts"),
    list(run = function() corvane(list(doc_matrix(0:2, c(0L, 0L, 0L))), ntopics = 2L),
         msg = "x holds no words: every document is empty."),
    # Damaged weights or constants given to the thin wrapper.
    list(run = function() corvane_predict(nan_eta, s$documents[1:2]),
         msg = "corvane_predict: the model's classifier weights (element 5 of model) hold NaN"),
    list(run = function() corvane_predict(na_constants, s$documents[1:2]),
         msg = "corvane_predict: the model's constants (element 1 of model) hold NaN"),
    # Arguments that used to vanish or be coerced.
    list(run = function() predict(k$model, s$documents[1:2], var_max_iter = 1e9),
         msg = "predict() has no argument var_max_iter; its arguments are newdata"),
    list(run = function() predict(k$model, s$documents[1:2], "class", NULL, character(), 5L,
                                  1e-4, tempdir(), "raw", FALSE, 7),
         msg = "predict() has no argument an unnamed value;"),
    list(run = function() corvane(s$documents, ntopics = TRUE),
         msg = "ntopics must be a single whole number; got TRUE."),
    list(run = function() corvane(s$documents, ntopics = 2L, em_max_iter = FALSE),
         msg = "em_max_iter must be a single whole number; got FALSE."),
    list(run = function() corvane(docs, ntopics = 2L, supervised = TRUE),
         msg = "supervised = TRUE needs class labels: y is NULL."),
    list(run = function() corvane_train(docs, ntopics = 2L, supervised = TRUE),
         msg = "corvane_train: supervised = TRUE needs class labels: labels is NULL."),
    # The model directory.
    list(run = function() predict(k$model, s$documents[1:2],
                                  model_dir = file.path(tempdir(), "no-such-dir")),
         msg = "model_dir must be an existing directory"),
    list(run = function() corvane_train(docs, ntopics = 2L,
                                        model_dir = file.path(tempdir(), "no-such-dir")),
         msg = "Problem creating directory"))
  if (requireNamespace("slam", quietly = TRUE) && requireNamespace("tm", quietly = TRUE)) {
    t <- as_triplets(s$documents[1:6])
    stm <- slam::simple_triplet_matrix(t$i, t$j, t$x, nrow = 6L, ncol = 30L,
                                       dimnames = list(NULL, replace(s$vocab, 4L, s$vocab[2L])))
    cases <- c(cases, list(
      list(run = function() corvane(stm, ntopics = 2L),
           msg = "x has repeated term names in its columns: \"ab\" names columns 2 and 4."),
      list(run = function() corvane(tm::as.TermDocumentMatrix(t(stm), weighting = tm::weightTf),
                                    ntopics = 2L),
           msg = "x has repeated term names in its rows: \"ab\" names rows 2 and 4.")))
  }
  if (requireNamespace("quanteda", quietly = TRUE)) {
    dfm <- quanteda::as.dfm(missing$sparse)
    cases <- c(cases, list(
      list(run = function() predict(k$model, dfm),
           msg = "newdata has columns with no term name (NA): column 2.")))
  }
  for (case in cases) {
    err <- tryCatch(suppressWarnings(suppressMessages(case$run())), error = identity)
    expect(inherits(err, "error"), paste("no error for:", case$msg))
    if (!inherits(err, "error")) next
    expect_true(grepl(case$msg, conditionMessage(err), fixed = TRUE),
                info = paste(case$msg, "| got:", conditionMessage(err)))
  }
})

test_that("a scratch directory that cannot be made says why, on one line", {
  parent <- file.path(scratch_parent(), "missing")
  docs <- list(doc_matrix(c(0L, 1L), c(2L, 1L)), doc_matrix(c(1L, 2L), c(1L, 3L)))
  err <- tryCatch(corvane_train(docs, ntopics = 2L, model_dir = parent), error = conditionMessage)
  expect_match(err, sprintf("^Problem creating directory %s/s2_c1_f1_s0_tmp[A-Za-z0-9]{6}: %s$",
                            parent, sprintf("model_dir \"%s\" does not exist\\.", parent)))
})

test_that("labels with nothing to classify are accepted with a warning", {
  s <- labelled_corpus(12L)
  cases <- list(
    list(y = factor(rep("north", 12L)),
         msg = "y holds one class only (\"north\"): there is nothing to classify"),
    list(y = factor(s$classes[1:12], levels = c(levels(s$classes), paste0("x", 1:10))),
         msg = "y has 13 levels for 12 documents: 10 levels have no document"))
  for (case in cases) {
    warned <- character()
    withCallingHandlers(
      fit_small(s$documents, case$y, vocab = s$vocab),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_true(any(grepl(case$msg, warned, fixed = TRUE)),
                info = paste(case$msg, "| got:", paste(warned, collapse = " / ")))
  }
})

test_that("documents with no known term get NA with one warning; their codes stay", {
  k <- bad_inputs_model()
  s <- k$corpus
  known <- as_texts(s$documents[1:3], s$vocab)
  texts <- c("", known[1L], "zzz qqq", known[2:3], "")
  blank <- c(1L, 3L, 6L)
  reference <- list(class = predict(k$model, known), scores = predict(k$model, known,
                                                                      type = "scores"))
  for (type in c("class", "scores")) {
    warned <- character()
    got <- withCallingHandlers(
      suppressMessages(predict(k$model, texts, type = type)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(warned, sprintf(
      "3 documents of newdata have no term the model knows (1, 3, 6): their %s NA.",
      if (type == "class") "classes are" else "scores are"))
    if (type == "class") {
      expect_true(all(is.na(got[blank])))
      expect_identical(levels(got), levels(reference$class))
      expect_identical(unname(got[-blank]), unname(reference$class))
    } else {
      expect_true(all(is.na(got[blank, ])))
      expect_identical(unname(got[-blank, ]), unname(reference$scores))
    }
  }
  expect_warning(one <- predict(k$model, c(known[1L], "")),
                 "document 2 of newdata has no term the model knows: its class is NA.",
                 fixed = TRUE)
  expect_identical(is.na(one), c(FALSE, TRUE))
  codes <- expect_silent(predict(k$model, c("", known[1L]), type = "codes"))
  expect_identical(unname(codes[1L, ]), c(0, 0, 0))
})

test_that("prediction and training remake a removed session directory", {
  out <- run_child(c(
    "corvane_threads(2)",
    "docs <- list(rbind(c(0L, 1L), c(2L, 1L)), rbind(c(1L, 2L), c(1L, 3L)),",
    "             rbind(c(0L, 2L), c(1L, 1L)), rbind(c(2L, 3L), c(2L, 2L)))",
    "set.seed(1)",
    "m <- suppressWarnings(corvane(docs, factor(c('a', 'b', 'a', 'b')), ntopics = 2,",
    "                              em_max_iter = 2, verbose = FALSE))",
    "outcome <- function(expr) tryCatch({ force(expr); 'ok' }, error = conditionMessage)",
    "gone <- function() unlink(tempdir(), recursive = TRUE)",
    "gone(); cat('predict:', outcome(predict(m, docs)), '\\n')",
    "gone(); cat('codes:', outcome(predict(m, docs, type = 'codes')), '\\n')",
    "gone(); cat('corvane:', outcome(suppressWarnings(corvane(docs, factor(c('a', 'b', 'a', 'b')),",
    "    ntopics = 2, em_max_iter = 2, verbose = FALSE))), '\\n')",
    "gone(); cat('train:', outcome(corvane_train(docs, ntopics = 2L, em_max_iter = 2L)), '\\n')",
    "gone(); cat('test:', outcome(corvane_predict(m$model, docs)), '\\n')"))
  for (what in c("predict", "codes", "corvane", "train", "test")) {
    expect_true(paste0(what, ": ok ") %in% out, info = paste(out, collapse = "\n"))
  }
})

test_that("training that cannot fit is refused before anything is drawn, naming a stray term id", {
  # Under a 3 GB address-space limit: a stray id of 10^7 at K = 20 and 10^6 topics on a
  # small corpus would need tens of GB. Each refusal comes at once, and the process's
  # peak memory stays that of R itself.
  out <- run_child(c(
    "docs <- list(matrix(c(0L, 2L, 3L, 1L), nrow = 2L), matrix(c(1L, 1L, 9999999L, 1L), nrow = 2L))",
    "small <- lapply(1:30, function(i) matrix(c(0:9, rep(1L, 10)), nrow = 2L, byrow = TRUE))",
    "for (call in list(quote(corvane(docs, ntopics = 20, verbose = FALSE)),",
    "                  quote(corvane_train(docs, ntopics = 20)),",
    "                  quote(corvane(small, ntopics = 1e6, verbose = FALSE)))) {",
    "  started <- proc.time()[['elapsed']]",
    "  msg <- tryCatch({ eval(call); 'trained' }, error = conditionMessage)",
    "  cat('message:', msg, '\\n')",
    "  cat('seconds:', proc.time()[['elapsed']] - started < 5, '\\n')",
    "}",
    "peak <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "cat('peak MB:', as.numeric(gsub('[^0-9]', '', peak)) / 1024, '\\n')"),
    shell_prefix = "ulimit -v 3000000;")
  info <- paste(out, collapse = "\n")
  messages <- sub("^message: ", "", grep("^message:", out, value = TRUE))
  expect_length(messages, 3L)
  expect_match(messages[1L], paste0("^corvane: training 20 topics on 10000000 terms and 2 documents ",
                                    "needs at least [0-9.]+ GB, more than the [0-9.]+ GB this ",
                                    "process can get \\(address-space limit\\)"), info = info)
  expect_match(messages[1L], paste0("term id 9999999 \\(document 2\\) is far beyond the other ids ",
                                    "\\(the next is 3\\)"), info = info)
  expect_match(messages[2L], "^corvane_train: training 20 topics on 10000000 terms", info = info)
  expect_match(messages[3L], "^corvane: training 1000000 topics on 10 terms and 30 documents",
               info = info)
  expect_false(any(grepl("seconds: FALSE", out)), info = info)
  peak <- as.numeric(sub("^peak MB: ", "", grep("^peak MB:", out, value = TRUE)))
  expect_lt(peak, 600)
})

test_that("a stray term id is named even when training fits", {
  docs <- list(doc_matrix(c(0L, 2L), c(3L, 1L)), doc_matrix(c(1L, 199999L)))
  set.seed(1)
  expect_warning(corvane_train(docs, ntopics = 2, em_max_iter = 0, var_max_iter = 1),
                 "term id 199999 \\(document 2\\) is far beyond the other ids \\(the next is 2\\)")
})
