# Inputs at the edges of what the documents, the corpus files and the settings can
# hold: each is refused with a message that names what is wrong, or trained with a
# warning that says what happened, never changed or accepted without a word.

# A corpus file of the given lines, "<NUL>" standing for a NUL byte (which R
# strings cannot hold).
corpus_file <- function(lines) {
  file <- tempfile(fileext = ".txt")
  pieces <- strsplit(paste0(paste(lines, collapse = "\n"), "\n"), "<NUL>", fixed = TRUE)[[1L]]
  writeBin(unlist(lapply(seq_along(pieces), function(i) {
    c(if (i > 1L) as.raw(0L), charToRaw(pieces[[i]]))
  })), file)
  file
}

# f(file) on a corpus file of the given lines, removed afterwards.
with_corpus_file <- function(lines, f) {
  file <- corpus_file(lines)
  on.exit(unlink(file))
  f(file)
}

top <- .Machine$integer.max
# Two documents, the second with term id 2147483647.
top_id_docs <- list(doc_matrix(c(0L, 2L), c(2L, 1L)), doc_matrix(c(1L, top), c(1L, 1L)))
top_id_lines <- c("2 0 0:2 2:1", sprintf("2 0 1:1 %d:1", top))
dictionary_too_large <- paste0("the dictionary would hold 4.29e\\+09 values \\(largest term id ",
                               "2147483647 \\+ 1 rows, ntopics = 2 columns\\)")
file_error <- function(document, what) {
  sprintf("corpus file \".*\", document %d: %s", document, what)
}
bad_words <- "words must be <term id>:<count> pairs of non-negative integers."
bad_start <- "a line must start with its number of distinct words and its label \\(from 0\\)."
nul_text <- function(line) {
  sprintf("line %d holds a NUL byte \\(a corpus file is plain text\\).", line)
}

test_that("edge inputs are refused, or trained with a warning, in words that say why", {
  train <- function(x, ...) {
    corvane(x, ntopics = 2L, em_max_iter = 1L, em_convergence = 0, verbose = FALSE, ...)
  }
  read <- function(lines) with_corpus_file(lines, corvane:::read_corpus_file)
  # A dictionary of 10^5 rows of which 30 are used: the last id is used, so
  # every row stays.
  used <- c(seq(0L, 99000L, length.out = 29L), 99999L)
  set.seed(3)
  wide <- lapply(1:20, function(d) doc_matrix(sort(sample(used, 8L)), sample.int(4L, 8L, TRUE)))
  cases <- list(
    # Term id 2147483647 makes 2^31 dictionary rows on every path.
    list(name = "top id, list of integer matrices", run = function() train(top_id_docs),
         error = dictionary_too_large),
    list(name = "top id, list of double matrices",
         run = function() train(lapply(top_id_docs, function(d) d + 0)),
         error = dictionary_too_large),
    list(name = "top id, one topic",
         run = function() corvane(top_id_docs, ntopics = 1L, verbose = FALSE),
         error = "the dictionary would hold 2.15e\\+09 values"),
    list(name = "top id, shards in memory",
         run = function() train(corvane_shards(list(top_id_docs))),
         error = dictionary_too_large),
    list(name = "top id, corpus file",
         run = function() {
           with_corpus_file(top_id_lines, function(f) train(corvane_shards(files = f)))
         },
         error = dictionary_too_large),
    list(name = "top id, corvane_train", run = function() corvane_train(top_id_docs, ntopics = 2L),
         error = "A dictionary of 2147483647 terms by 2 topics is too large."),
    # The corpus reader keeps every document and every count as written.
    list(name = "NUL at the start of a line",
         run = function() read(c("2 0 0:2 1:1", "<NUL>2 1 1:1 2:1", "1 0 3:1")),
         error = file_error(2L, nul_text(2L))),
    list(name = "NUL after the words of a line, past a blank line",
         run = function() read(c("2 0 0:2 1:1", "", "1 1 1:1<NUL> 2:1")),
         error = file_error(2L, nul_text(3L))),
    list(name = "fractional count", run = function() read(c("2 0 0:2 1:1", "2 0 0:2.9 4:1")),
         error = file_error(2L, bad_words)),
    list(name = "fractional term id", run = function() read("1 0 0.5:2"),
         error = file_error(1L, bad_words)),
    list(name = "fractional number of words", run = function() read(c("1 0 1:1", "10.5 0 1:1")),
         error = file_error(2L, bad_start)),
    list(name = "fractional label", run = function() read("1 1.5 1:1"),
         error = file_error(1L, bad_start)),
    # NA settings reach the native checks through the thin wrapper.
    list(name = "supervised = NA", run = function() corvane_train(top_id_docs[1], supervised = NA),
         error = "supervised_ must not be NA."),
    list(name = "primal_svm = NA", run = function() corvane_train(top_id_docs[1], primal_svm = NA),
         error = "primal_svm_ must not be NA."),
    list(name = "em_max_iter = NA",
         run = function() corvane_train(top_id_docs[1], em_max_iter = NA_integer_),
         error = "em_max_iter_ must not be NA."),
    list(name = "var_max_iter = NA",
         run = function() corvane_train(top_id_docs[1], var_max_iter = NA_integer_),
         error = "var_max_iter_ must not be NA."),
    list(name = "lambda = NA", run = function() corvane_train(top_id_docs[1], lambda = NA_real_),
         error = "lambda_ must not be NA."),
    # Terms that no document uses: trained, with a word about the dictionary's length.
    list(name = "30 of 10^5 terms used", run = function() train(wide),
         warning = paste0("only 30 of the term ids 0 to 99999 occur in the documents, and the ",
                          "99970 others make every topic 100000 terms long")),
    # A rho this large makes every word code 0: no dictionary step can move.
    list(name = "failed dictionary steps",
         run = function() train(tiny_documents(), rho = 1000, init = "uniform"),
         warning = paste0("^the dictionary step failed in iterations 1, 2 of 2: its L-BFGS ",
                          "minimiser stopped \\(the first time because its line search found no ",
                          "step that lowers the objective\\), and each of those steps kept the ",
                          "dictionary it started from.$")),
    list(name = "failed dictionary steps, corvane_train",
         run = function() {
           corvane_train(tiny_documents(), rho = 1000, em_max_iter = 1L, init = "uniform")
         },
         output = "^exception in l-bfgs\nexception in l-bfgs$"))
  for (case in cases) {
    # Every row reports on its own: another error is a failure of its row only.
    if (!is.null(case$error)) {
      message <- tryCatch({
        case$run()
        "no error"
      }, error = conditionMessage)
      expect_match(message, case$error, info = case$name)
      next
    }
    # Said once, as a condition, and nothing on the console beside it.
    warnings <- character()
    out <- capture.output(invisible(withCallingHandlers(case$run(), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })))
    if (!is.null(case$warning)) {
      expect_identical(grepl(case$warning, warnings), TRUE, info = case$name)
      expect_identical(out, character(), info = case$name)
    } else {
      expect_match(paste(out, collapse = "\n"), case$output, info = case$name)
      expect_identical(warnings, character(), info = case$name)
    }
  }
})

test_that("whole numbers written with a decimal point or exponent still read as they are", {
  read <- with_corpus_file(c("2 0 0:2.0 3:1e1", "1 1 2:1"), corvane:::read_corpus_file)
  expect_identical(read$documents, list(doc_matrix(c(0L, 3L), c(2L, 10L)), doc_matrix(2L)))
  expect_identical(read$labels, c(0L, 1L))
})
