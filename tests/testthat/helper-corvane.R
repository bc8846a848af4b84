# A small labelled corpus in every input form corvane() takes.

letter_vocab <- function() sort(as.vector(outer(letters[1:6], letters[1:5], paste0)))

labelled_corpus <- function(n_docs = 30L) {
  s <- synthetic_corpus(n_docs)
  s$vocab <- letter_vocab()
  s$classes <- factor(c("north", "south", "west")[s$labels + 1L])
  s
}

# Triplets (document, term from 1, count) of a list of 2-row documents.
as_triplets <- function(documents) {
  list(i = rep(seq_along(documents), vapply(documents, ncol, integer(1))),
       j = unlist(lapply(documents, function(d) d[1L, ])) + 1L,
       x = unlist(lapply(documents, function(d) d[2L, ])))
}

as_dgc <- function(documents, vocab) {
  t <- as_triplets(documents)
  Matrix::sparseMatrix(i = t$i, j = t$j, x = as.double(t$x),
                       dims = c(length(documents), length(vocab)),
                       dimnames = list(names(documents), vocab))
}

as_texts <- function(documents, vocab) {
  vapply(documents, function(d) paste(rep(vocab[d[1L, ] + 1L], d[2L, ]), collapse = " "),
         character(1))
}

# A quick, silent model; without supervision unless asked, so that its
# dictionary does not depend on the classifier (see stable_parts).
# Short trainings on purpose: the warning that says so is muffled.
few_iterations <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("stopped at the iteration cap", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

fit_small <- function(x, y = NULL, ..., supervised = FALSE, seed = 5L, em_max_iter = 8L) {
  set.seed(seed)
  few_iterations(corvane(x, y, ntopics = 3L, em_max_iter = em_max_iter, var_max_iter = 10L,
                         verbose = FALSE, supervised = supervised, ...))
}

# The whole model list but the name of the scratch directory it was trained in:
# two trainings on the same input agree in every bit of the rest, classifier
# included (the SVM layers start every call afresh).
stable_parts <- function(model) {
  if (inherits(model, "corvane")) model <- model$model
  model[-6L]
}

# Runs `code` in a fresh Rscript that sees this library; returns its output
# lines (status attribute set on failure). `shell_prefix` runs before it in bash.
run_child <- function(code, shell_prefix = "", timeout = 60) {
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(corvane))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  command <- sprintf("%s R_LIBS=%s exec %s %s 2>&1", shell_prefix, shQuote(libs),
                     shQuote(rscript), shQuote(script))
  suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                           timeout = timeout))
}
