# Bag-of-words documents in the entry points' format: one 2-row integer
# matrix per document, term ids (from 0) in row 1 and counts in row 2.

# Turn tokenised texts into bag-of-words documents
#'


bow_documents <- function(tokens, vocab = NULL) {
  if (is.character(tokens)) tokens <- list(tokens)
  if (!is.list(tokens) || !all(vapply(tokens, function(t) is.character(t) || length(t) == 0L,
                                      logical(1)))) {
    corvane_stop("tokens must be a list of character vectors.")
  }
  if (is.null(vocab)) {
    vocab <- sort(unique(unlist(tokens, use.names = FALSE)))
  } else if (!is.character(vocab) || anyNA(vocab) || anyDuplicated(vocab)) {
    corvane_stop("vocab must be a character vector of distinct terms.")
  }
  documents <- lapply(tokens, function(t) {
    ids <- match(t, vocab) - 1L
    ids <- ids[!is.na(ids)]
    if (length(ids) == 0L) return(matrix(integer(), nrow = 2L))
    counts <- tabulate(ids + 1L, nbins = length(vocab))
    present <- which(counts > 0L)
    rbind(as.integer(present - 1L), as.integer(counts[present]))
  })
  names(documents) <- names(tokens)
  list(documents = documents, vocab = vocab)
}

# Split texts into lower-case word tokens
#'


tokenize_words <- function(texts, min_length = 2L, stopwords = character()) {
  if (!is.character(texts)) corvane_stop("texts must be a character vector.")
  lapply(strsplit(tolower(texts), "[^[:alpha:]']+"), function(words) {
    words <- gsub("^'+|'+$", "", words)
    words[nchar(words) >= min_length & !(words %in% stopwords)]
  })
}

# Top terms of each topic: by how much more probable a term is under the topic
# than on average over topics ("distinctive": p log(p / mean p), the ranking
# print() and plot() use too), or by probability. A corvane model brings its
# own vocabulary; a bare model list needs vocab.
top_terms <- function(model, vocab = NULL, n = 10L, type = c("distinctive", "probability")) {
  type <- match.arg(type)
  if (inherits(model, "corvane")) {
    if (is.null(vocab)) vocab <- model$vocab
    model <- model$model
  }
  beta <- model_dictionary(model)
  if (is.null(beta)) {
    corvane_stop("model must be a corvane model or a model list from corvane_train().")
  }
  if (is.null(vocab)) corvane_stop("vocab is needed with a bare model list.")
  if (length(vocab) < nrow(beta)) corvane_stop("vocab is shorter than the model's vocabulary.")
  weight <- if (type == "probability") beta else beta * log(beta / rowMeans(beta))
  terms <- apply(weight, 2L, function(p) {
    vocab[order(p, decreasing = TRUE)[seq_len(min(n, length(p)))]]
  })
  if (!is.matrix(terms)) terms <- matrix(terms, ncol = ncol(beta))
  colnames(terms) <- paste0("topic", seq_len(ncol(beta)))
  terms
}
