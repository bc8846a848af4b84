# The input forms users have, turned into one canonical corpus: a list of
# 2-row integer matrices (term ids from 0, sorted, each id once per document,
# counts > 0), the vocabulary that names the ids, and the document names.
# Every conversion goes through triplets (document, term, count) and is linear
# in the number of non-zeros apart from one radix sort.

# Canonical documents from triplets: doc in 1..nd, term ids from 0, counts.
# Duplicate (doc, term) pairs are merged by adding their counts, as a
# document-term matrix would hold them; zero counts are dropped.
triplets_to_documents <- function(doc, term, count, nd, ordered = FALSE, what = "x") {
  if (any(count == 0)) {
    keep <- count != 0
    doc <- doc[keep]
    term <- term[keep]
    count <- count[keep]
  }
  n <- length(doc)
  # Sparse matrices usually arrive in order already: then no sort and no merge.
  if (!ordered && n > 1L &&
      !all(doc[-1L] > doc[-n] | (doc[-1L] == doc[-n] & term[-1L] > term[-n]))) {
    o <- order(doc, term, method = "radix")
    doc <- doc[o]
    term <- term[o]
    count <- count[o]
    first <- c(TRUE, doc[-1L] != doc[-n] | term[-1L] != term[-n])
    if (!all(first)) {
      count <- as.vector(rowsum(count, cumsum(first), reorder = FALSE))
      doc <- doc[first]
      term <- term[first]
    }
  }
  check_totals(count, doc, what)
  term <- as.integer(term)
  count <- as.integer(count)
  ends <- cumsum(tabulate(doc, nbins = nd))
  starts <- c(0L, ends[-nd])
  lapply(seq_len(nd), function(d) {
    if (ends[d] == starts[d]) return(matrix(integer(), nrow = 2L))
    idx <- (starts[d] + 1L):ends[d]
    rbind(term[idx], count[idx], deparse.level = 0L)
  })
}

# The native model keeps a document's number of tokens in a signed 32-bit int.
check_totals <- function(count, doc, what) {
  if (length(count) == 0L || sum(as.double(count)) <= .Machine$integer.max) return()
  totals <- rowsum(as.double(count), doc, reorder = FALSE)
  over <- totals[, 1L] > .Machine$integer.max
  if (any(over)) {
    corvane_stop("%s holds more than %d tokens in %s (the most one document may hold).",
                 what, .Machine$integer.max, which_documents(as.integer(rownames(totals)[over])))
  }
}

# Terms are matched by name: a name given twice, or missing, would merge or
# lose columns when new documents are aligned to the model's vocabulary.
check_term_names <- function(vocab, what, where = "columns") {
  if (is.null(vocab)) return(vocab)
  missing <- which(is.na(vocab))
  if (length(missing) > 0L) {
    corvane_stop("%s has %s with no term name (NA): %s %s.", what, where,
                 if (length(missing) == 1L) sub("s$", "", where) else where,
                 paste(utils::head(missing, 5L), collapse = ", "))
  }
  repeated <- unique(vocab[duplicated(vocab)])
  if (length(repeated) > 0L) {
    first <- repeated[1L]
    corvane_stop("%s has repeated term names in its %s: \"%s\" names %s %s%s.", what, where,
                 first, where, paste(which(vocab == first), collapse = " and "),
                 if (length(repeated) > 1L) sprintf(" (%d names repeated in all)",
                                                    length(repeated)) else "")
  }
  vocab
}

check_counts <- function(count, doc, what) {
  if (isTRUE(all(count >= 0 & count == floor(count) & count <= .Machine$integer.max))) return()
  bad <- !is.finite(count) | count < 0 | count != round(count)
  if (any(bad)) {
    first <- which(bad)[1L]
    corvane_stop("%s must hold non-negative whole-number counts; %s holds %s.", what,
                 which_documents(unique(doc[bad])), format(count[first]))
  }
  if (any(count > .Machine$integer.max)) {
    corvane_stop("%s holds counts beyond %d.", what, .Machine$integer.max)
  }
}

# The corpus of one input: list(documents, vocab, names); vocab is NULL when
# the input names no terms (ids then name themselves).
as_corpus <- function(x, vocab = NULL, stopwords = character(), what = "x") {
  if (is.list(x) && !is.data.frame(x) && identical(sort(names(x)), c("documents", "vocab"))) {
    corvane_stop(paste0("%s is the whole result of bow_documents(); pass its parts: ",
                        "%s = docs$documents, vocab = docs$vocab."), what, what)
  }
  if (is.character(x)) return(corpus_from_texts(x, vocab, stopwords, what))
  if (inherits(x, "simple_triplet_matrix")) return(corpus_from_stm(x, what))
  if (isS4(x) && methods::is(x, "sparseMatrix")) return(corpus_from_sparse(x, what))
  if (is.matrix(x) && (is.numeric(x) || is.logical(x))) return(corpus_from_dense(x, what))
  if (is.list(x) && !is.data.frame(x)) return(corpus_from_list(x, vocab, what))
  corvane_stop(paste0("%s must be a list of 2-row term-id/count matrices, a document-term ",
                      "matrix (Matrix, slam, tm or quanteda) or a character vector of texts; ",
                      "got an object of class %s."), what, describe_class(x))
}

corpus_from_list <- function(x, vocab, what) {
  # Documents already as the core takes them (integer, terms increasing, no zero
  # counts: what bow_documents() and the corpus readers give) are checked in one
  # native pass and used as they are.
  form <- .Call(C_corvaneCanonicalDocuments, x)
  if (!is.null(form) && !is.null(vocab)) vocab <- check_vocab(vocab)
  if (!is.null(form) && (is.null(vocab) || form$max_term < length(vocab))) {
    documents <- if (form$named) without_dimnames(x) else x
    return(list(documents = unname(documents), vocab = vocab, names = names(x)))
  }
  nd <- length(x)
  ok <- vapply(x, function(d) {
    is.matrix(d) && nrow(d) == 2L && (is.numeric(d) || is.logical(d) || length(d) == 0L)
  }, logical(1))
  if (!all(ok)) {
    corvane_stop(paste0("%s must be a list of 2-row numeric matrices (term ids from 0 in row 1, ",
                        "counts in row 2); %s %s not."), what, which_documents(which(!ok)),
                 if (sum(!ok) == 1L) "is" else "are")
  }
  lengths <- vapply(x, ncol, integer(1))
  doc <- rep.int(seq_len(nd), lengths)
  cells <- matrix(c(unlist(x, use.names = FALSE), integer()), nrow = 2L)
  term <- cells[1L, ]
  count <- cells[2L, ]
  bad <- !is.finite(term) | term < 0 | term != round(term)
  if (any(bad)) {
    corvane_stop("%s must hold whole-number term ids counted from 0; %s holds %s.", what,
                 which_documents(unique(doc[bad])), format(term[which(bad)[1L]]))
  }
  check_counts(count, doc, what)
  if (!is.null(vocab)) vocab <- check_vocab(vocab)
  if (!is.null(vocab) && length(term) > 0L && max(term) >= length(vocab)) {
    if (!any(term == 0) && max(term) == length(vocab)) {
      corvane_stop(paste0("%s's term ids seem counted from 1 (no id 0, largest id %d = the ",
                          "vocabulary's size); term ids count from 0: subtract 1."),
                   what, length(vocab))
    }
    beyond <- term >= length(vocab)
    corvane_stop(paste0("%s has term ids beyond the vocabulary of %d terms (ids count from 0): ",
                        "%s holds id %d."), what, length(vocab),
                 which_documents(unique(doc[beyond])), as.integer(term[which(beyond)[1L]]))
  }
  if (any(term > .Machine$integer.max)) corvane_stop("%s holds term ids beyond %d.", what,
                                                    .Machine$integer.max)
  # Documents already as the core takes them (integer, terms increasing, no zero
  # counts: what bow_documents() and the corpus readers give) are used as they are.
  n <- length(term)
  canonical <- all(vapply(x, is.integer, logical(1))) && !any(count == 0) &&
    (n < 2L || all(doc[-1L] > doc[-n] | term[-1L] > term[-n]))
  documents <- if (canonical) {
    check_totals(count, doc, what)
    if (any(vapply(x, function(d) !is.null(dimnames(d)), logical(1)))) without_dimnames(x) else x
  } else {
    triplets_to_documents(doc, term, count, nd, what = what)
  }
  list(documents = unname(documents), vocab = vocab, names = names(x))
}

without_dimnames <- function(x) {
  lapply(x, function(d) {
    dimnames(d) <- NULL
    d
  })
}

check_vocab <- function(vocab) {
  if (!is.character(vocab) || anyNA(vocab) || anyDuplicated(vocab)) {
    corvane_stop("vocab must be a character vector of distinct terms; got %s.",
                 if (is.character(vocab)) "missing or repeated terms" else describe_class(vocab))
  }
  vocab
}

corpus_from_texts <- function(x, vocab, stopwords, what) {
  if (!is.character(stopwords)) corvane_stop("stopwords must be a character vector.")
  if (anyNA(x)) corvane_stop("%s has missing texts: %s.", what, which_documents(which(is.na(x))))
  # Texts declared latin1 are converted as they are tokenized; those declared
  # UTF-8, or native in a UTF-8 session, must be valid.
  utf8_session <- isTRUE(l10n_info()[["UTF-8"]])
  invalid <- which(!validUTF8(x) &
                     (Encoding(x) == "UTF-8" | (Encoding(x) == "unknown" & utf8_session)))
  if (length(invalid) > 0L) {
    corvane_stop(paste0("%s has texts that are not valid UTF-8: %s; convert them first, e.g. ",
                        "iconv(texts, from = \"latin1\", to = \"UTF-8\")."), what,
                 which_documents(invalid))
  }
  if (!is.null(vocab)) vocab <- check_vocab(vocab)
  bow <- bow_documents(tokenize_words(x, stopwords = stopwords), vocab = vocab)
  list(documents = bow$documents, vocab = bow$vocab, names = names(x))
}

# Terms in columns: a DTM. tm's TermDocumentMatrix holds them in rows.
corpus_from_stm <- function(x, what) {
  if (inherits(x, "TermDocumentMatrix")) {
    doc <- x$j
    term <- x$i
    nd <- x$ncol
    vocab <- x$dimnames[[1L]]
    names <- x$dimnames[[2L]]
  } else {
    doc <- x$i
    term <- x$j
    nd <- x$nrow
    vocab <- x$dimnames[[2L]]
    names <- x$dimnames[[1L]]
  }
  check_term_names(vocab, what,
                   if (inherits(x, "TermDocumentMatrix")) "rows" else "columns")
  check_counts(x$v, doc, what)
  list(documents = triplets_to_documents(doc, term - 1L, x$v, nd, what = what), vocab = vocab,
       names = names)
}

corpus_from_sparse <- function(x, what) {
  nd <- x@Dim[1L]
  # Matrix's own conversion sorts the triplets and adds up repeated entries.
  if (methods::is(x, "dgTMatrix")) x <- methods::as(x, "CsparseMatrix")
  if (methods::is(x, "dgCMatrix")) {
    # Transposed, the documents are the columns: triplets in document order.
    by_doc <- Matrix::t(x)
    doc <- rep.int(seq_len(nd), diff(by_doc@p))
    term <- by_doc@i
    values <- by_doc@x
    ordered <- TRUE
  } else if (methods::is(x, "dgRMatrix")) {
    doc <- rep.int(seq_len(nd), diff(x@p))
    term <- x@j
    values <- x@x
    ordered <- TRUE
  } else {
    corvane_stop("%s must be a dgCMatrix, dgRMatrix or dgTMatrix when it is a Matrix; got %s.",
                 what, describe_class(x))
  }
  check_term_names(colnames(x), what)
  check_counts(values, doc, what)
  list(documents = triplets_to_documents(doc, term, values, nd, ordered, what),
       vocab = colnames(x),
       names = rownames(x))
}

corpus_from_dense <- function(x, what) {
  check_term_names(colnames(x), what)
  nz <- which(x != 0, arr.ind = TRUE)
  if (anyNA(x)) corvane_stop("%s has missing counts: %s.", what,
                             which_documents(unique(which(is.na(x), arr.ind = TRUE)[, 1L])))
  count <- x[nz]
  check_counts(count, nz[, 1L], what)
  list(documents = triplets_to_documents(nz[, 1L], nz[, 2L] - 1L, count, nrow(x), what = what),
       vocab = colnames(x), names = rownames(x))
}

# The documents of a corpus re-expressed over another vocabulary (the model's,
# of n_model terms): terms matched by name, or, when the corpus names none, ids
# kept as they are. Terms the model lacks are dropped and counted.
align_corpus <- function(corpus, model_vocab, n_model) {
  documents <- corpus$documents
  nd <- length(documents)
  lengths <- vapply(documents, ncol, integer(1))
  doc <- rep.int(seq_len(nd), lengths)
  cells <- matrix(c(unlist(documents, use.names = FALSE), integer()), nrow = 2L)
  term <- cells[1L, ]
  count <- cells[2L, ]
  mapped <- if (is.null(corpus$vocab)) {
    ifelse(term < n_model, term, NA_integer_)
  } else {
    (match(corpus$vocab, model_vocab[seq_len(n_model)]) - 1L)[term + 1L]
  }
  unseen <- is.na(mapped)
  aligned <- triplets_to_documents(doc[!unseen], mapped[!unseen], count[!unseen], nd)
  empty <- which(vapply(aligned, ncol, integer(1)) == 0L & lengths > 0L)
  list(documents = aligned, names = corpus$names, dropped_occurrences = sum(count[unseen]),
       dropped_terms = length(unique(term[unseen])), emptied = empty)
}
