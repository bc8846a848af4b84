# The training routine behind corvane(): the trace, the codes and the word topics
# come back in memory, and nothing is written: the classifier learns from the codes in memory.

# Files a child R process created or opened for writing while running `code`,
# as strace saw them; NULL when strace cannot trace here.
files_written <- function(code) {
  strace <- Sys.which("strace")
  if (!nzchar(strace)) return(NULL)
  log <- tempfile("strace-")
  on.exit(unlink(log))
  lib <- dirname(system.file(package = "corvane"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(sprintf("library(corvane, lib.loc = %s)", deparse(lib)), code), script)
  trace <- function(command) {
    suppressWarnings(system2(strace, c("-f", "-qq", "-e", "trace=open,openat,creat", "-o", log,
                                       command), stdout = FALSE, stderr = FALSE))
  }
  if (trace(Sys.which("true")) != 0L || !file.exists(log)) return(NULL)
  expect_identical(trace(c(file.path(R.home("bin"), "Rscript"), script)), 0L)
  calls <- readLines(log)
  calls <- calls[grepl("O_WRONLY|O_RDWR|O_CREAT|creat\\(", calls) & !grepl("= -1 ", calls)]
  sub('^[^"]*"([^"]*)".*$', "\\1", calls)
}

test_that("corvane() writes no file; corvane_train() the files of its model directory", {
  parent <- scratch_parent()
  code <- c(sprintf("parent <- %s", deparse(parent)),
            "docs <- list(rbind(c(0L, 1L), c(2L, 1L)), rbind(c(1L, 2L), c(1L, 3L)),",
            "             rbind(c(0L, 2L), c(1L, 1L)), rbind(c(2L, 3L), c(2L, 2L)))",
            "set.seed(1)",
            "m <- corvane(docs, factor(c('a', 'b', 'a', 'b')), ntopics = 2, em_max_iter = 2,",
            "             verbose = FALSE, model_dir = file.path(parent, 'record'))",
            "m <- corvane(docs, ntopics = 2, em_max_iter = 2, verbose = FALSE,",
            "             model_dir = file.path(parent, 'record'))",
            "m <- corvane_train(docs, c(0L, 1L, 0L, 1L), ntopics = 2L, em_max_iter = 2L,",
            "                   model_dir = file.path(parent, 'files'))")
  dir.create(file.path(parent, "record"))
  dir.create(file.path(parent, "files"))
  written <- files_written(code)
  if (is.null(written)) skip("strace cannot trace a child process here")
  in_dir <- function(which) basename(written[startsWith(written, file.path(parent, which))])
  expect_setequal(in_dir("record"), character())
  expect_setequal(in_dir("files"), c("lhood.dat", "final.beta",
                                     "final.eta", "final.other", "word-assignments.dat",
                                     "train.theta"))
  expect_length(list.files(parent, recursive = TRUE, all.files = TRUE, include.dirs = TRUE), 2L)
})

test_that("the trace holds the driver's numbers, not their printed rounding", {
  s <- labelled_corpus()
  for (supervised in c(FALSE, TRUE)) {
    model <- fit_small(s$documents, s$classes, supervised = supervised, em_convergence = -1)
    trace <- model$trace
    expect_identical(names(trace), c("iteration", "objective", "change", "loss",
                                     if (supervised) c("objective_less_svm", "classifier_seconds")))
    if (supervised) expect_true(all(trace$classifier_seconds >= 0))
    # The driver's relative change, recomputed from the objectives bit for bit.
    n <- nrow(trace)
    expect_identical(trace$change, abs(1 - trace$objective / c(1, trace$objective[-n])))
    expect_true(all(trace$loss != round(trace$loss, 5)))
  }
})

test_that("word topics name each document's distinct words and lie in 1..K", {
  s <- labelled_corpus()
  expect_null(fit_small(s$documents, s$classes, vocab = s$vocab)$word_topics)
  model <- fit_small(s$documents, s$classes, vocab = s$vocab, keep_word_topics = TRUE)
  topics <- model$word_topics
  expect_identical(names(topics), rownames(model$codes))
  expect_identical(lapply(unname(topics), names),
                   lapply(s$documents, function(d) s$vocab[d[1L, ] + 1L]))
  expect_true(all(vapply(topics, function(t) is.integer(t) && all(t %in% 1:3), logical(1))))
  # Generated from three disjoint blocks of terms, the words fall into topics by block.
  block <- lapply(topics, function(t) tapply(t, (match(names(t), s$vocab) - 1L) %/% 10L,
                                             function(x) length(unique(x))))
  expect_true(mean(unlist(block) == 1L) > 0.9)
})

test_that("a progress function sees every iteration, and its error ends training cleanly", {
  s <- labelled_corpus()
  parent <- scratch_parent()
  args <- unname(train_args(documents = s$documents, labels = s$labels, class_num_ = 3L,
                            em_max_iter_ = 4L, em_convergence_ = -1, model_dir = parent))
  seen <- list()
  progress <- function(iteration, most, seconds) {
    seen[[length(seen) + 1L]] <<- c(iteration, most, seconds)
  }
  record <- do.call(.Call, c(list(corvane:::C_corvaneTrainRecord), args, list(NULL, progress, 1L)))
  expect_identical(vapply(seen, `[`, 0, 1L), as.double(seq_len(record$iterations)))
  expect_true(all(vapply(seen, `[`, 0, 2L) == 5))
  expect_false(is.unsorted(vapply(seen, `[`, 0, 3L)))
  failing <- function(iteration, most, seconds) if (iteration == 2L) stop("bar broke")
  expect_error(do.call(.Call, c(list(corvane:::C_corvaneTrainRecord), args, list(NULL, failing, 1L))),
               "bar broke")
  expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
  # The package still trains after the unwound call.
  again <- do.call(.Call, c(list(corvane:::C_corvaneTrainRecord), args, list(NULL, FALSE, 1L)))
  expect_identical(again$model[-6L], record$model[-6L])
})
