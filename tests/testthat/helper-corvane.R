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
fit_small <- function(x, y = NULL, ..., supervised = FALSE, seed = 5L) {
  set.seed(seed)
  corvane(x, y, ntopics = 3L, em_max_iter = 8L, var_max_iter = 10L, verbose = FALSE,
          supervised = supervised, ...)
}

# What two trainings on the same input share exactly. The QP solver inside the
# classifier keeps adaptive settings from one training to the next in a session,
# so its threshold, objective, mu and eta vary slightly between repeated calls,
# and with supervision that carries into the dictionary. Without supervision
# the sizes, the dictionary and the other reals are exact.
stable_parts <- function(model) {
  if (inherits(model, "corvane")) model <- model$model
  list(model[[1L]][c(1:6, 8L)], model[[2L]], model[[3L]])
}
