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

# A quick, silent model.
fit_small <- function(x, y = NULL, ..., seed = 5L) {
  set.seed(seed)
  corvane(x, y, ntopics = 3L, em_max_iter = 8L, var_max_iter = 10L, verbose = FALSE, ...)
}
