# The edges of corpus files, checkpoints and clusters: what they once changed
# silently or answered in words a user could not act on. Each table row pins
# one fault.

skip_if_not_installed("parallel")
skip_if_not_installed("withr")

edge_corpus <- function() {
  s <- synthetic_corpus(24L)
  s$classes <- factor(c("north", "south", "west")[s$labels + 1L])
  s$shards <- corvane_shards(split(s$documents, rep(1:2, each = 12L)))
  s
}

# Two workers, stopped however the test ends (one by one: a worker may be gone).
two_workers <- function(env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(2L)
  withr::defer({
    for (node in cl) try(parallel::stopCluster(structure(list(node), class = class(cl))),
                         silent = TRUE)
  }, envir = env)
  cl
}

fit_edge <- function(x, ..., em_max_iter = 2L) {
  set.seed(3)
  few_iterations(corvane(x, ntopics = 2L, em_max_iter = em_max_iter, em_convergence = -1,
                         var_max_iter = 5L, verbose = FALSE, ...))
}

# Corpus files of the two shards, in a directory removed with the test.
edge_files <- function(s, env = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = env)
  files <- file.path(dir, c("a.txt", "b.txt"))
  corvane_write_corpus(s$documents[1:12], files[1L])
  corvane_write_corpus(s$documents[13:24], files[2L])
  files
}

# A directory no file can be written into: mode 0555, or for root (who writes
# through any mode) /sys.
unwritable_directory <- function(env = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = env)
  Sys.chmod(dir, "0555")
  withr::defer(Sys.chmod(dir, "0755"), envir = env)
  if (!suppressWarnings(file.create(file.path(dir, "probe")))) return(dir)
  if (dir.exists("/sys") && !suppressWarnings(file.create("/sys/corvane-probe"))) return("/sys")
  skip("no directory here refuses writes")
}

# A package named corvane that is not this build, installed into a library of
# its own.
other_build <- function(version, env = parent.frame()) {
  root <- withr::local_tempdir(.local_envir = env)
  src <- file.path(root, "corvane")
  dir.create(file.path(src, "R"), recursive = TRUE)
  writeLines(c("Package: corvane", paste("Version:", version), "Title: Another Build",
               "Description: Stands for another build of the package.", "License: GPL-2",
               "Authors@R: person('a', 'b', role = c('aut', 'cre'), email = 'a@b.org')"),
             file.path(src, "DESCRIPTION"))
  writeLines("export(another_build)", file.path(src, "NAMESPACE"))
  writeLines("another_build <- function() TRUE", file.path(src, "R", "another.R"))
  lib <- file.path(root, "lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(src)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) skip("could not install another build")
  lib
}

test_that("prediction on a cluster takes fewer documents than workers", {
  s <- edge_corpus()
  model <- fit_edge(s$documents, s$classes)
  cl <- two_workers()
  cases <- list(
    list(name = "one document", newdata = s$documents[1L], warning = NA),
    list(name = "a document of unknown terms only", newdata = list(doc_matrix(500L)),
         warning = "document 1 of newdata has no term the model knows"))
  for (case in cases) {
    for (type in c("class", "codes")) {
      here <- suppressMessages(suppressWarnings(predict(model, case$newdata, type = type)))
      expect_warning(on_cluster <- suppressMessages(predict(model, case$newdata, type = type,
                                                            cluster = cl)),
                     if (type == "codes") NA else case$warning)
      expect_identical(on_cluster, here, info = case$name)
    }
  }
})

test_that("corpus files, texts and written corpora are refused naming the file or document", {
  s <- edge_corpus()
  files <- edge_files(s)
  dir <- dirname(files[1L])
  # Random bytes: lines of invalid UTF-8 and of no format.
  junk <- file.path(dir, "junk.bin")
  set.seed(3)
  writeBin(as.raw(sample(0:255, 4000L, replace = TRUE)), junk)
  model <- fit_edge(s$documents, s$classes)
  cases <- list(
    list(quote(corvane_shards(files = files, vocab = letter_vocab()[1:5])),
         "corpus file \".*a.txt\" has term ids beyond the vocabulary of 5 terms .*: it holds id 29",
         train = TRUE),
    list(quote(corvane_shards(files = files, vocab = rep("a", 30L))),
         "vocab must be a character vector of distinct terms; got missing or repeated terms"),
    list(quote(corvane_shards(files = files, vocab = 1:30)),
         "vocab must be a character vector of distinct terms; got integer"),
    list(quote(corvane_shards(files = dir)),
         sprintf("corpus file \"%s\" is a directory; a shard is a corpus text file", dir),
         train = TRUE),
    list(quote(corvane_shards(files = junk)),
         "corpus file \".*junk.bin\", line [0-9]+: not text \\(invalid UTF-8\\)", train = TRUE),
    list(quote(predict(model, c("north west", "a b\xff\xfe c"))),
         "newdata has texts that are not valid UTF-8: document 2"),
    list(quote(corvane_write_corpus(s$documents[1:2], NA)),
         "file must be the path of the corpus file to write .*; got NA"),
    list(quote(corvane_write_corpus(c("a b", "c d"), tempfile())),
         "documents must be a list of 2-row .*; got a character vector of texts: bow_documents"),
    list(quote(corvane_write_corpus(matrix(1:4, 2L), tempfile())),
         "documents must be a list of 2-row .*; got a matrix \\(matrix/array\\)"),
    list(quote(corvane_write_corpus(list(1:3, doc_matrix(1L), "x"), tempfile())),
         "documents 1, 3 are not\\."))
  for (case in cases) {
    expr <- if (isTRUE(case$train)) bquote(fit_edge(.(case[[1L]]))) else case[[1L]]
    expect_error(eval(expr), case[[2L]], info = deparse(case[[1L]]))
  }
})

test_that("cross-validation counts the trainings that warned, not their warnings", {
  s <- edge_corpus()
  # Every training warns twice: of a single class and of the iteration cap.
  y <- factor(rep("north", 24L))
  warned <- character()
  withCallingHandlers(
    corvane_cv(s$documents, y, grid = data.frame(ntopics = 2L), folds = 2L, em_max_iter = 1L,
               verbose = FALSE),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(warned, paste0("^2 of the 2 trainings warned; the first: setting 1, repeat 1, ",
                              "fold 1: y holds one class"),
               all = FALSE)
})

test_that("shards get the memory estimate and the stray-id warning of documents in memory", {
  s <- edge_corpus()
  stray <- s$documents
  stray[[14L]] <- doc_matrix(c(1L, 200000L))
  # The warning comes before anything is drawn: a bad init ends the call just
  # after it, since training over 200,001 terms takes long.
  expect_warning(expect_error(fit_edge(corvane_shards(split(stray, rep(1:2, each = 12L))),
                                       init = "none"), "init must be one of"),
                 paste0("term id 200000 \\(document 14\\) is far beyond the other ids ",
                        "\\(the next is 29\\)"))
  # Refused at once in this process and on a cluster, before anything is allocated.
  out <- run_child(c(
    "source(file.path(Sys.getenv('HELPERS'), 'helper-corpus.R'))",
    "s <- synthetic_corpus(24L)",
    "shards <- corvane_shards(split(s$documents, rep(1:2, each = 12L)))",
    "cl <- parallel::makePSOCKcluster(2L)",
    "for (where in list(NULL, cl)) {",
    "  msg <- tryCatch({ corvane(shards, ntopics = 1e6, verbose = FALSE, cluster = where);",
    "                    'trained' }, error = conditionMessage)",
    "  cat('message:', msg, '\\n')",
    "}",
    "parallel::stopCluster(cl)"),
    shell_prefix = sprintf("export HELPERS=%s; ulimit -v 2000000;", shQuote(normalizePath("."))))
  messages <- sub("^message: ", "", grep("^message:", out, value = TRUE))
  expect_length(messages, 2L)
  for (msg in messages) {
    expect_match(msg, paste0("^corvane: training 1000000 topics on 30 terms and 24 documents ",
                             "needs at least [0-9.]+ GB, more than the [0-9.]+ GB this process ",
                             "can get"),
                 info = paste(out, collapse = "\n"))
  }
})

test_that("workers load the driver's build and refuse another one", {
  s <- edge_corpus()
  here <- fit_edge(s$shards)
  # Functions sent to the workers: one of this test's environment would load
  # the package on them as it arrives.
  on_workers <- function(cl, f, ...) {
    environment(f) <- baseenv()
    invisible(parallel::clusterCall(cl, f, ...))
  }
  # A worker whose own library comes first with an older version trains with this build.
  older <- other_build("0.0.1")
  cl <- two_workers()
  on_workers(cl, function(lib) .libPaths(c(lib, .libPaths())), older)
  expect_identical(stable_parts(fit_edge(s$shards, cluster = cl)), stable_parts(here))
  # R CMD check allows two processes besides its own.
  parallel::stopCluster(cl)
  # A worker that loaded another build of the same version is refused, both named.
  same_version <- other_build(as.character(utils::packageVersion("corvane")))
  loaded <- two_workers()
  on_workers(loaded, function(lib) loadNamespace("corvane", lib.loc = lib), same_version)
  expect_error(fit_edge(s$shards, cluster = loaded),
               sprintf(paste0("worker 1 failed while starting: it runs corvane %s ",
                              "\\(installed .*\\) from \"%s/corvane\", this process corvane %s ",
                              "\\((installed|packaged) .*\\) from"),
                       utils::packageVersion("corvane"), normalizePath(same_version),
                       utils::packageVersion("corvane")))
})

test_that("a checkpoint refuses other documents and whatever is not a whole checkpoint", {
  s <- edge_corpus()
  dir <- withr::local_tempdir()
  fit_edge(s$shards, checkpoint = dir, checkpoint_every = 3L)
  # The same shape: the first ten term ids permuted in every document.
  perm <- c(sample(0:9), 10:29)
  permuted <- lapply(s$documents, function(d) {
    d[1L, ] <- perm[d[1L, ] + 1L]
    d[, order(d[1L, ]), drop = FALSE]
  })
  other_shards <- corvane_shards(split(permuted, rep(1:2, each = 12L)))
  edit <- function(f) {
    ck <- corvane_checkpoint(dir)
    f(ck)
  }
  hand_made <- withr::local_tempdir()
  saveRDS(list(format = 1L), file.path(hand_made, "checkpoint.rds"))
  # A copy in use by a training (pid 1 always runs).
  in_use <- withr::local_tempdir()
  file.copy(list.files(dir, full.names = TRUE), in_use)
  writeLines(sprintf("1 %s", Sys.info()[["nodename"]]), file.path(in_use, "checkpoint.lock"))
  nan_codes <- withr::local_tempdir()
  file.copy(list.files(dir, full.names = TRUE), nan_codes)
  codes <- file.path(nan_codes, "shard-1-3.codes")
  bytes <- readBin(codes, "raw", file.size(codes))
  bytes[33:40] <- writeBin(NaN, raw())
  writeBin(bytes, codes)
  cases <- list(
    list(quote(fit_edge(other_shards, init = corvane_checkpoint(dir))),
         "init is a checkpoint of other documents: shards 1, 2 of these hold other term ids"),
    list(quote(corvane_checkpoint(hand_made)),
         "checkpoint.rds\" is not a whole corvane checkpoint: its state lacks loop, beta"),
    list(quote(fit_edge(s$shards, init = edit(function(ck) {
      ck$state$beta[1L] <- NaN
      ck
    }))), "init is not a whole checkpoint: its dictionary holds values that are not finite"),
    list(quote(fit_edge(s$shards, init = corvane_checkpoint(in_use))),
         "init's checkpoint directory \".*\" is in use by another training \\(process 1 on"),
    list(quote(fit_edge(s$shards, init = corvane_checkpoint(nan_codes))),
         "shard-1-3.codes holds word codes that are not finite non-negative numbers"),
    list(quote(fit_edge(s$shards, init = edit(function(ck) {
      ck$state$lossaug <- ck$state$lossaug[-1L]
      ck
    }))), "^init is not a whole checkpoint: its labels do not fit"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
  # Checkpoints written before the fingerprint still resume, with a word.
  expect_warning(fit_edge(s$shards, init = edit(function(ck) {
    ck$fingerprint <- NULL
    ck
  })), "checkpoint without a fingerprint of its documents")
  # A training that ends on an objective that is not a number says so.
  expect_warning(fit_edge(s$shards, init = edit(function(ck) {
    ck$state$trace[3L, 4L] <- NaN
    ck
  })), "training ended on an objective that is not a number")
})

test_that("a checkpoint directory is checked before training, locked, and left whole", {
  s <- edge_corpus()
  cl <- two_workers()
  expect_error(fit_edge(s$shards, checkpoint = unwritable_directory(), checkpoint_every = 1000L),
               "checkpoint must be a directory you can write to; \".*\" is not writable")
  gone <- parallel::mcparallel(NULL)
  parallel::mccollect(gone)
  worker_pid <- parallel::clusterCall(cl, Sys.getpid)[[1L]]
  host <- Sys.info()[["nodename"]]
  # Each case blocks a file of one checkpoint with a directory of its name, or
  # leaves a lock; `left` is what the directory holds after the training.
  cases <- list(
    list(blocked = "shard-2-1.codes.tmp", cluster = NULL, error = "shard-2-1.codes.tmp",
         left = character()),
    list(blocked = "shard-2-2.codes.tmp", cluster = cl,
         error = "failed saving the checkpoint of iteration 2",
         left = c("checkpoint.rds", "shard-1-1.codes", "shard-2-1.codes")),
    list(blocked = "shard-2-2.codes.tmp", cluster = NULL, error = "shard-2-2.codes.tmp",
         left = c("checkpoint.rds", "shard-1-1.codes", "shard-2-1.codes")),
    list(blocked = "checkpoint.rds.tmp", cluster = cl,
         error = "the checkpoint of iteration 1 could not be written", left = character()),
    list(lock = sprintf("%d %s", worker_pid, host), cluster = NULL,
         error = sprintf("is in use by another training \\(process %d on %s\\)", worker_pid, host),
         left = "checkpoint.lock"),
    list(lock = sprintf("%d %s", gone$pid, host), cluster = cl, error = NA,
         left = c("checkpoint.rds", "shard-1-3.codes", "shard-2-3.codes")))
  for (case in cases) {
    dir <- withr::local_tempdir()
    if (!is.null(case$blocked)) dir.create(file.path(dir, case$blocked))
    if (!is.null(case$lock)) writeLines(case$lock, file.path(dir, "checkpoint.lock"))
    expect_error(fit_edge(s$shards, cluster = case$cluster, checkpoint = dir,
                          checkpoint_every = 1L),
                 case$error, info = case$error)
    expect_setequal(setdiff(list.files(dir), case$blocked), case$left)
    if ("checkpoint.rds" %in% case$left) {
      expect_s3_class(corvane_checkpoint(dir), "corvane_checkpoint")
    }
  }
})
