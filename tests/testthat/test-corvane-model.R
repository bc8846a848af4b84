# The corvane object: what it holds, labels and their levels, the accessors,
# print/summary, saving, the random start and the training record.

test_that("factor, character and integer labels give one model with named outputs", {
  s <- labelled_corpus()
  by_factor <- fit_small(s$documents, s$classes, vocab = s$vocab)
  by_character <- fit_small(s$documents, as.character(s$classes), vocab = s$vocab)
  by_integer <- fit_small(s$documents, s$labels + 1L, vocab = s$vocab)
  expect_identical(by_character$model |> stable_parts(), by_factor$model |> stable_parts())
  expect_identical(by_integer$model |> stable_parts(), by_factor$model |> stable_parts())
  expect_identical(by_factor$levels, c("north", "south", "west"))
  expect_identical(by_integer$levels, c("1", "2", "3"))  # no empty class 0
  # Each form's labels reach the classifier as the classes they name.
  for (fit in list(by_factor, by_character)) {
    expect_gt(mean(as.character(predict(fit, s$documents)) == as.character(s$classes)), 0.9)
  }
  expect_gt(mean(as.integer(as.character(predict(by_integer, s$documents))) == s$labels + 1L), 0.9)
  expect_identical(by_integer$model[[2L]][2L], 3L)
  expect_identical(colnames(coef(by_factor, "classifier")), by_factor$levels)
  expect_identical(colnames(predict(by_factor, s$documents, type = "scores")), by_factor$levels)
  expect_identical(levels(predict(by_integer, s$documents)), c("1", "2", "3"))
})

test_that("a level without documents keeps its class", {
  s <- labelled_corpus()
  y <- factor(s$classes, levels = c("east", "north", "south", "west"))
  model <- fit_small(s$documents, y, vocab = s$vocab)
  expect_identical(model$model[[2L]][2L], 4L)
  expect_identical(levels(predict(model, s$documents)), levels(y))
  expect_true(all(coef(model, "classifier")[, "east"] == 0))
})

test_that("the object holds the model, vocabulary, settings, call and training record", {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab, lambda = 0.2)
  expect_s3_class(model, "corvane")
  expect_identical(model$vocab, s$vocab)
  expect_identical(model$settings$lambda, 0.2)
  expect_identical(model$settings$init, "random")
  expect_identical(model$call[[1L]], as.name("corvane"))
  expect_identical(nrow(model$trace), model$iterations)
  expect_identical(names(model$trace)[1:4], c("iteration", "objective", "change", "loss"))
  expect_true(model$iterations <= 9L)
  # The stop test: the mean objective over em_window iterations falls by at most
  # em_convergence against the window before; em_window = 1 is the test of two
  # successive objectives.
  for (window in c(1L, 2L)) {
    stopped <- fit_small(s$documents, s$classes, em_window = window, em_max_iter = 30L)
    objective <- stopped$trace$objective
    n <- stopped$iterations
    fall <- if (window == 1L) stopped$trace$change[n] else
      max(0, (mean(objective[n - 3:2]) - mean(objective[n - 1:0])) / abs(mean(objective[n - 3:2])))
    expect_equal(stopped$stop_change, fall, tolerance = 1e-12, info = window)
    expect_identical(stopped$converged, n > 2L && fall <= 1e-3, info = window)
    expect_identical(stopped$status, if (stopped$converged) "converged" else "iteration cap")
  }
  capped <- fit_small(s$documents, s$classes, em_convergence = -1)
  expect_false(capped$converged)
  expect_identical(capped$status, "iteration cap")
  expect_identical(capped$iterations, 9L)
  beta <- coef(model)
  expect_identical(dim(beta), c(30L, 3L))
  expect_identical(rownames(beta), s$vocab)
  expect_equal(unname(colSums(beta)), rep(1, 3L), tolerance = 1e-6)
  expect_identical(dim(coef(model, "classifier")), c(3L, 3L))
})

test_that("training codes come with the object, one non-negative row per document", {
  s <- labelled_corpus()
  docs <- setNames(s$documents, paste0("d", seq_along(s$documents)))
  model <- fit_small(docs, s$classes, vocab = s$vocab)
  codes <- document_codes(model)
  expect_warning(expect_identical(topics(model), codes), "topics() is deprecated: use document_codes()", fixed = TRUE)
  expect_identical(dim(codes), c(30L, 3L))
  expect_identical(rownames(codes), names(docs))
  expect_true(all(codes >= 0))
  expect_identical(predict(model, type = "codes"), codes)
  # The codes recover the generating topic of each document.
  block <- apply(coef(model), 2L, function(b) which.max(tapply(b, rep(0:2, each = 10L), sum)))
  expect_identical(unname(block[max.col(codes)] - 1L), as.integer(s$labels))
})

test_that("set.seed makes the random start reproducible; uniform needs no seed", {
  s <- labelled_corpus()
  a <- fit_small(s$documents, s$classes, seed = 11L)
  b <- fit_small(s$documents, s$classes, seed = 11L)
  c <- fit_small(s$documents, s$classes, seed = 12L)
  expect_identical(a$model |> stable_parts(), b$model |> stable_parts())
  expect_false(identical(a$model[[3L]], c$model[[3L]]))
  # From the uniform start every topic stays the same, so the classifier has
  # little to separate (and says so).
  u1 <- suppressWarnings(fit_small(s$documents, s$classes, init = "uniform", seed = 1L,
                                   classifier = "training", em_convergence = -1))
  u2 <- suppressWarnings(fit_small(s$documents, s$classes, init = "uniform", seed = 2L,
                                   classifier = "training", em_convergence = -1))
  expect_identical(u1$model |> stable_parts(), u2$model |> stable_parts())
  # The thin wrapper's uniform start gives the same dictionary and codes; its
  # classifier comes from the written working-set solver, corvane()'s from the
  # dense one.
  written <- corvane_train(s$documents, s$labels, ntopics = 3, em_max_iter = 8,
                           var_max_iter = 10, supervised = FALSE, em_convergence = -1,
                           delta_ell = u1$settings$delta_ell, init = "uniform")
  for (part in c("sizes", "beta")) {
    expect_identical(corvane:::model_part(u1$model, part), corvane:::model_part(written, part))
  }
})

test_that("print and summary are short and say what was trained", {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab, em_convergence = -1)
  printed <- capture.output(print(model))
  expect_lte(length(printed), 10L)
  expect_match(printed[1L], "corvane model: 3 topics over 30 terms, 3 classes, 30 training documents",
               fixed = TRUE)
  expect_match(printed[2L], "classes: north, south, west", fixed = TRUE)
  expect_match(printed[3L], "stopped at the iteration cap after 9 iterations (em_max_iter = 8",
               fixed = TRUE)
  expect_match(printed[4L], "^classifier: trained on the training documents coded as prediction")
  expect_match(printed[5L], "^solver: 1-slack structural SVM, each working set solved exactly")
  expect_match(printed[6L], "^  topic1: ([a-f]{2} ){5}[a-f]{2}$")
  summarised <- capture.output(summary(model))
  expect_lte(length(summarised), 16L)
  expect_true(any(grepl("zero_codes", summarised)))
  expect_true(any(grepl("last iterations of the trace", summarised)))
})

test_that("saveRDS and readRDS round-trip the object", {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(model, path)
  back <- readRDS(path)
  expect_identical(back, model)
  expect_identical(predict(back, s$documents, type = "codes"),
                   predict(model, s$documents, type = "codes"))
})

test_that("verbose prints one line per iteration as it trains and a closing line", {
  s <- labelled_corpus()
  set.seed(1)
  out <- capture.output(model <- corvane(s$documents, s$classes, ntopics = 3, em_max_iter = 4,
                                         em_convergence = -1, verbose = TRUE))
  expect_length(out, 7L)
  expect_match(out[1L], "^delta_ell = 60 \\(the mean number of tokens per document\\)$")
  expect_match(out[2:6], paste0("^iteration [1-5] of 5  objective +[-0-9.e+]+  change +",
                                "(-|[0-9.]+e[-+][0-9]+) +[0-9.]+ s(  \\(up to [0-9]+ s left\\))?",
                                "  \\(classifier: [0-9]+ iterations, [0-9]+ constraints, ",
                                "objective [-0-9.e+]+, [0-9.]+ s\\)$"))
  expect_match(out[2L], "change         -  ", fixed = TRUE)
  expect_false(grepl("left", out[6L]))
  expect_match(out[7L], "^stopped at the iteration cap after 5 iterations")
  # Interactive sessions get a bar with the same counts and times instead.
  shown <- paste(capture.output({
    bar <- corvane:::progress_bar(4L)
    bar$update(2L, 5L, 3)
    bar$close()
    bar$close()
  }), collapse = "")
  expect_match(shown, "40%", fixed = TRUE)
  expect_match(shown, "2 of 5, 3 s, up to 4 s left", fixed = TRUE)
  expect_silent(fit_small(s$documents, s$classes))
})

test_that("an interrupt (a time limit) ends verbose training cleanly", {
  s <- synthetic_corpus(400L)
  parent <- scratch_parent()
  set.seed(1)
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  outcome <- tryCatch({
    capture.output(corvane(s$documents, ntopics = 10, em_max_iter = 100000, em_convergence = -1,
                           verbose = TRUE, model_dir = parent))
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  setTimeLimit()
  # An interrupt, or the time limit's own error once limits are raised as errors.
  expect_true(outcome %in% c("interrupted", "reached elapsed time limit"), info = outcome)
  left <- list.files(parent, all.files = TRUE, no.. = TRUE, recursive = TRUE, include.dirs = TRUE)
  expect_identical(left, character(), info = outcome)
  expect_s3_class(fit_small(s$documents[1:10]), "corvane")
})

test_that("plots draw the trace and the top terms; top_terms takes the model alone", {
  s <- labelled_corpus()
  model <- fit_small(s$documents, s$classes, vocab = s$vocab, em_window = 2L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(model), model)
  expect_identical(plot(model, type = "change"), model)
  expect_error(plot(fit_small(s$documents, em_max_iter = 3L), type = "change"),
               "needs at least 10 iterations")
  expect_error(plot(model, type = "terms", topics = 4), "between 1 and 3")
  # The terms plot, print() and top_terms() rank terms alike; the plot titles
  # each topic with its leading terms.
  expect_identical(plot(model, type = "terms", topics = 2:3, n = 5), model)
  terms <- top_terms(model, n = 4)
  panels <- corvane:::term_panels(model, 2:3, 4L, "distinctive")
  expect_identical(lapply(panels, `[[`, "terms"), list(terms[, 2L], terms[, 3L]))
  expect_identical(panels[[1L]]$title, paste("topic 2:", paste(terms[1:3, 2L], collapse = " ")))
  expect_identical(panels[[2L]]$probability, unname(coef(model)[terms[, 3L], 3L]))
  printed <- capture.output(print(model, n_topics = 1L, n_terms = 4L))
  expect_true(paste("  topic1:", paste(terms[, 1L], collapse = " ")) %in% printed)
  expect_identical(dim(terms), c(4L, 3L))
  expect_identical(terms, top_terms(model$model, s$vocab, n = 4))
})

test_that("the package's warnings are classed, as its errors are", {
  docs <- list(doc_matrix(c(0L, 2L), c(3L, 1L)), doc_matrix(c(1L, 199999L)))
  cases <- list(
    "one class" = quote(corvane:::check_labels(c("a", "a"), 2L)),
    "empty levels" = quote(corvane:::check_labels(factor(c("a", "b"), levels = c("a", "b", "c")), 2L)),
    "dictionary step" = quote(corvane:::warn_dictionary_failures(
      list(iteration = 2L, status = -1L), 5L)),
    "stray term id" = quote({
      set.seed(1)
      corvane_train(docs, ntopics = 2, em_max_iter = 0, var_max_iter = 1)
    }),
    "thread option" = quote(withr::with_options(list(corvane.threads = "lots"),
                                                corvane:::default_threads())))
  for (name in names(cases)) {
    expect_warning(eval(cases[[name]]), class = "corvane_warning", info = name)
  }
})
