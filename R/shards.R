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
  # readLines() cuts a line at a NUL byte, and a line cut to nothing would be
  # skipped as blank: whatever it warns of, the file is searched for one.
  warned <- FALSE
  lines <- withCallingHandlers(readLines(file, warn = TRUE), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  nul <- if (warned) first_nul_line(file) else NA_real_
  lines <- trimws(lines)
  kept <- nzchar(lines)
  bad <- function(i, why) corvane_stop("corpus file \"%s\", document %d: %s", file, i, why)
  if (!is.na(nul)) {
    bad(sum(kept[seq_len(nul - 1)]) + 1L,
        sprintf("line %.0f holds a NUL byte (a corpus file is plain text).", nul))
  }
  lines <- lines[kept]
  fields <- strsplit(lines, "[[:space:]]+")
  documents <- vector("list", length(fields))
  labels <- integer(length(fields))
  for (i in seq_along(fields)) {
    f <- fields[[i]]
    n <- whole_numbers(f[1L])
    label <- whole_numbers(f[2L])
    if (is.na(n) || is.na(label)) {
      bad(i, "a line must start with its number of distinct words and its label (from 0).")
    }
    pairs <- f[-(1:2)]
    if (length(pairs) != n) bad(i, sprintf("it announces %d words and holds %d.", n,
                                            length(pairs)))
    parts <- strsplit(pairs, ":", fixed = TRUE)
    ok <- lengths(parts) == 2L
    values <- whole_numbers(unlist(parts[ok]))
    if (!all(ok) || anyNA(values)) {
      bad(i, "words must be <term id>:<count> pairs of non-negative integers.")
    }
    m <- matrix(values, nrow = 2L)
    documents[[i]] <- m
    labels[i] <- label
  }
  corpus <- corpus_from_list(documents, NULL, what = sprintf("corpus file \"%s\"", file))
  list(documents = corpus$documents, labels = labels)
}

# The fields as integers, NA where one is not a whole number from 0 to the
# largest integer: "2.9" is refused, not cut to 2.
whole_numbers <- function(fields) {
  x <- suppressWarnings(as.numeric(fields))
  x[!is.na(x) & (x < 0 | x != floor(x) | x > .Machine$integer.max)] <- NA
  as.integer(x)
}

# The line number of the file's first NUL byte, or NA; read a block at a time.
first_nul_line <- function(file, block = 2^20) {
  con <- file(file, "rb")
  on.exit(close(con))
  lines_before <- 0
  repeat {
    bytes <- readBin(con, "raw", block)
    if (length(bytes) == 0L) return(NA_real_)
    at <- match(as.raw(0L), bytes)
    if (!is.na(at)) return(lines_before + sum(bytes[seq_len(at - 1L)] == as.raw(10L)) + 1)
    lines_before <- lines_before + sum(bytes == as.raw(10L))
  }
}
