# Documents given in shards: parts of one corpus that share its term ids, held
# in memory or in files of the corpus text format that whoever trains on them
# reads itself. Training on shards keeps each shard's documents and word codes
# where the shard is opened, on a cluster worker or in this process.

corvane_shards <- function(x = NULL, files = NULL, vocab = NULL) {
  if (is.null(x) == is.null(files)) {
    corvane_stop("corvane_shards needs either x (a list of document lists) or files, not %s.",
                 if (is.null(x)) "neither" else "both")
  }
  if (!is.null(files)) {
    if (!is.character(files) || length(files) == 0L || anyNA(files) || any(!nzchar(files))) {
      corvane_stop("files must be a character vector of corpus file paths.")
    }
    # The ids of the files are only known once they are read: their range is
    # checked against vocab where the shards open.
    return(structure(list(parts = NULL, files = unname(files),
                          vocab = if (!is.null(vocab)) check_vocab(vocab)),
                     class = "corvane_shards"))
  }
  if (!is.list(x) || length(x) == 0L || is.data.frame(x)) {
    corvane_stop("x must be a non-empty list of shards, each a list of 2-row term-id/count matrices.")
  }
  parts <- lapply(seq_along(x), function(i) {
    corpus <- corpus_from_list(x[[i]], vocab, what = sprintf("x[[%d]]", i))
    list(documents = corpus$documents, names = corpus$names)
  })
  structure(list(parts = parts, files = NULL, vocab = if (!is.null(vocab)) check_vocab(vocab)),
            class = "corvane_shards")
}

print.corvane_shards <- function(x, ...) {
  if (!is.null(x$files)) {
    cat(sprintf("corvane shards: %d file%s\n", length(x$files),
                if (length(x$files) == 1L) "" else "s"))
  } else {
    counts <- vapply(x$parts, function(p) length(p$documents), integer(1))
    cat(sprintf("corvane shards: %d shard%s of %s documents\n", length(counts),
                if (length(counts) == 1L) "" else "s", paste(counts, collapse = " + ")))
  }
  invisible(x)
}

n_shards <- function(shards) if (is.null(shards$files)) length(shards$parts) else
  length(shards$files)

# Writes documents (and labels from 0, or 0 for all) in the corpus text format:
# per line "<distinct words> <label> <id>:<count> ...".
corvane_write_corpus <- function(documents, file, labels = NULL) {
  # The format holds term ids only: a conversion here would lose the terms' names.
  if (!is.list(documents) || is.data.frame(documents) ||
      inherits(documents, "simple_triplet_matrix")) {
    form <- if (is.character(documents)) {
      paste0("a character vector of texts: bow_documents(texts) gives the documents (and ",
             "the vocab their ids stand for)")
    } else if (is.matrix(documents) || isS4(documents) ||
               inherits(documents, "simple_triplet_matrix")) {
      sprintf(paste0("a matrix (%s): a corpus file holds term ids only, one list element ",
                     "per document"), describe_class(documents))
    } else {
      sprintf("an object of class %s", describe_class(documents))
    }
    corvane_stop(paste0("documents must be a list of 2-row term-id/count matrices (term ids ",
                        "from 0 in row 1, counts in row 2); got %s."), form)
  }
  if (!inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))) {
    corvane_stop("file must be the path of the corpus file to write (or a connection); got %s.",
                 if (is.atomic(file) && length(file) == 1L) format(file) else
                   describe_class(file))
  }
  corpus <- corpus_from_list(documents, NULL, what = "documents")
  nd <- length(corpus$documents)
  if (is.null(labels)) labels <- integer(nd)
  labels <- as_labels(labels)
  if (!is.integer(labels) || length(labels) != nd || anyNA(labels) || any(labels < 0L)) {
    corvane_stop("labels must hold one class id from 0 per document.")
  }
  lines <- vapply(seq_len(nd), function(d) {
    m <- corpus$documents[[d]]
    paste(c(ncol(m), labels[d], if (ncol(m) > 0L) paste0(m[1L, ], ":", m[2L, ])), collapse = " ")
  }, character(1))
  writeLines(lines, file)
  invisible(file)
}

# Documents and labels of a corpus text file; every line is checked, and a
# fault names the file and the line.
read_corpus_file <- function(file) {
  if (!file.exists(file)) corvane_stop("corpus file \"%s\" does not exist.", file)
  lines <- readLines(file, warn = FALSE)
  lines <- trimws(lines)
  lines <- lines[nzchar(lines)]
  fields <- strsplit(lines, "[[:space:]]+")
  bad <- function(i, why) corvane_stop("corpus file \"%s\", document %d: %s", file, i, why)
  documents <- vector("list", length(fields))
  labels <- integer(length(fields))
  for (i in seq_along(fields)) {
    f <- fields[[i]]
    n <- suppressWarnings(as.integer(f[1L]))
    label <- suppressWarnings(as.integer(f[2L]))
    if (is.na(n) || n < 0L || is.na(label) || label < 0L) {
      bad(i, "a line must start with its number of distinct words and its label (from 0).")
    }
    pairs <- f[-(1:2)]
    if (length(pairs) != n) bad(i, sprintf("it announces %d words and holds %d.", n,
                                            length(pairs)))
    parts <- strsplit(pairs, ":", fixed = TRUE)
    ok <- lengths(parts) == 2L
    values <- suppressWarnings(as.integer(unlist(parts[ok])))
    if (!all(ok) || anyNA(values) || any(values < 0L)) {
      bad(i, "words must be <term id>:<count> pairs of non-negative integers.")
    }
    m <- matrix(values, nrow = 2L)
    documents[[i]] <- m
    labels[i] <- label
  }
  corpus <- corpus_from_list(documents, NULL, what = sprintf("corpus file \"%s\"", file))
  list(documents = corpus$documents, labels = labels)
}
