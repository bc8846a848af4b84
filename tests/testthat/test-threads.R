# The thread count: its checks, its default, and that it changes nothing but
# the time: results are identical() for any count, and a stop during a
# multi-threaded pass leaves no thread, no directory and a working package.

# Every pass on all n threads, however small the input.
with_threads <- function(n, expr) {
  old <- corvane_threads(n)
  old_work <- .Call(corvane:::C_corvaneThreadWork, 1)
  on.exit({
    corvane_threads(old)
    .Call(corvane:::C_corvaneThreadWork, old_work)
  })
  expr
}

test_that("corvane_threads() checks n and returns the previous count", {
  old <- corvane_threads()
  on.exit(corvane_threads(old))
  expect_true(is.integer(old) && old >= 1L)
  expect_invisible(corvane_threads(1))
  expect_identical(corvane_threads(2L), 1L)
  expect_identical(corvane_threads(), 2L)
  bad <- list(list(0, "n must be at least 1; got 0."),
              list(1.5, "n must be a whole number; got 1.5."),
              list(NA, "n must be a single whole number; got NA."),
              list("2", "n must be a single whole number; got 2."),
              list(c(1, 2), "n must be a single whole number; got an object of class numeric and length 2."))
  for (case in bad) {
    expect_error(corvane_threads(case[[1]]), case[[2]], fixed = TRUE, class = "corvane_error")
  }
  expect_identical(corvane_threads(), 2L)  # a refused value changes nothing
})

test_that("the default is the core count, capped by OMP_THREAD_LIMIT, the option and R CMD check", {
  saved <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  saved_option <- getOption("corvane.threads")
  on.exit({
    for (name in names(saved)) {
      if (is.na(saved[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(saved[name]))
    }
    options(corvane.threads = saved_option)
  })
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
  options(corvane.threads = NULL)
  cores <- parallel::detectCores()
  expect_identical(corvane:::default_threads(), as.integer(cores))
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(corvane:::default_threads(), 1L)
  Sys.setenv(OMP_THREAD_LIMIT = "lots")
  expect_warning(n <- corvane:::default_threads(), "ignoring OMP_THREAD_LIMIT = lots", fixed = TRUE)
  expect_identical(n, as.integer(cores))
  Sys.unsetenv("OMP_THREAD_LIMIT")
  options(corvane.threads = 1)
  expect_identical(corvane:::default_threads(), 1L)
  options(corvane.threads = NULL)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_identical(corvane:::default_threads(), min(2L, as.integer(cores)))
})

test_that("training and prediction are identical() for 1, 2 and 4 threads", {
  corpus <- synthetic_corpus(n_docs = 45L)
  # Everything but the training time and the scratch directory's name.
  fit <- function(supervised, primal, iterations, type = 2L) {
    set.seed(3)
    model <- few_iterations(corvane(corpus$documents, y = factor(corpus$labels), ntopics = 3L,
                                    supervised = supervised, primal_svm = primal,
                                    em_max_iter = iterations, svm_alg_type = type,
                                    verbose = FALSE))
    trace <- model$trace
    trace$classifier_seconds <- NULL  # a clock reading
    list(model = model$model[-6L], trace = trace, train_codes = model$codes,
         scores = predict(model, corpus$documents, type = "scores"),
         codes = predict(model, corpus$documents, type = "codes"),
         accuracy = mean(predict(model, corpus$documents) == factor(corpus$labels)),
         recovered = min(vapply(corpus$topics, function(t) max(apply(coef(model), 2L, cosine, b = t)), 0)))
  }
  counts <- c(1L, 2L, if (identical(Sys.getenv("NOT_CRAN"), "true")) 4L)
  # Supervised runs are short, one for each learner type (the 1-slack searches run on
  # the threads, the n-slack learner on one).
  cases <- list(list(FALSE, TRUE, 6L), list(TRUE, TRUE, 2L), list(TRUE, FALSE, 2L),
                list(TRUE, TRUE, 2L, 0L), list(TRUE, TRUE, 2L, 3L), list(TRUE, TRUE, 50L))
  for (case in cases) {
    results <- lapply(counts, function(n) with_threads(n, do.call(fit, case)))
    for (i in seq_along(results)[-1]) {
      label <- sprintf("supervised %s, primal %s, type %d, %d threads", case[[1]], case[[2]],
                       if (length(case) > 3L) case[[4L]] else 2L, counts[i])
      expect_identical(results[[i]], results[[1]], label = label)
    }
    if (!case[[1]]) {
      # The runs did real work: the topics are found and the classes told apart.
      expect_gt(results[[1]]$recovered, 0.99)
      expect_gt(results[[1]]$accuracy, 0.9)
    }
  }
})

test_that("a time limit during a two-thread coding pass stops it and leaves nothing running", {
  skip_if_not(file.exists("/proc/self/status"))
  out <- run_child(c(
    "corvane_threads(2)",
    "invisible(.Call(corvane:::C_corvaneThreadWork, 1))  # these small passes on both threads",
    "threads <- function() as.integer(sub('Threads:', '', grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "set.seed(1)",
    "docs <- lapply(1:40, function(i) matrix(c(rbind(sort(sample.int(30L, 8L)) - 1L, 3L)), nrow = 2L))",
    "model <- corvane_train(docs, ntopics = 3L, em_max_iter = 1L, init = 'uniform')",
    "parent <- tempfile(); dir.create(parent)",
    "before <- threads()",
    "outcome <- tryCatch({ setTimeLimit(elapsed = 1, transient = TRUE)",
    "  corvane_train(docs, ntopics = 3L, var_max_iter = .Machine$integer.max, convergence = -Inf,",
    "    init = 'uniform', model_dir = parent); 'finished' },",
    "  error = function(e) conditionMessage(e), finally = setTimeLimit())",
    "cat('outcome:', outcome, '\\n')",
    "cat('threads:', threads() - before, '\\n')",
    "cat('left:', length(list.files(parent, all.files = TRUE, no.. = TRUE)), '\\n')",
    "again <- corvane_predict(model, docs, model_dir = parent)",
    "corvane_threads(1)",
    "cat('next:', identical(again, corvane_predict(model, docs, model_dir = parent)), '\\n')"))
  info <- paste(out, collapse = "\n")
  expect_true("outcome: reached elapsed time limit " %in% out, info = info)
  expect_true("threads: 0 " %in% out, info = info)
  expect_true("left: 0 " %in% out, info = info)
  expect_true("next: TRUE " %in% out, info = info)
})
