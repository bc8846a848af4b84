# Checks of what users pass to corvane() and predict(), in their words, before
# anything reaches the native code (whose own messages still guard direct
# .Call users).

# Real settings are stored in single precision natively.
float_max <- 3.4028234663852886e38
float_min <- 1.1754943508222875e-38

check_number <- function(x, name, min = -Inf, min_open = FALSE, whole = FALSE,
                         max = float_max) {
  kind <- if (whole) "whole number" else "number"
  shown <- if (is.atomic(x) && length(x) == 1L) format(x) else
    sprintf("an object of class %s and length %d", describe_class(x), length(x))
  # TRUE is no count: a logical here is a flag given to the wrong argument.
  if (!is.numeric(x) || length(x) != 1L) {
    corvane_stop("%s must be a single %s; got %s.", name, kind, shown)
  }
  if (is.na(x)) corvane_stop("%s must be a single %s; got %s.", name, kind, shown)
  if (!is.finite(x)) corvane_stop("%s must be finite; got %s.", name, shown)
  if (whole && x != round(x)) corvane_stop("%s must be a whole number; got %s.", name, shown)
  if (x < min || (min_open && x == min)) {
    bound <- if (min_open) sprintf("greater than %s", format(min)) else
      if (min == 0) "non-negative" else sprintf("at least %s", format(min))
    corvane_stop("%s must be %s; got %s.", name, bound, shown)
  }
  limit <- if (whole) .Machine$integer.max else max
  if (abs(x) > limit) {
    corvane_stop("%s must be at most %s%s; got %s.", name, format(limit),
                 if (whole) "" else " (it is stored in single precision)", shown)
  }
  if (!whole && x != 0 && abs(x) < float_min) {
    corvane_stop("%s must be 0 or at least %s in size (it is stored in single precision); got %s.",
                 name, format(float_min), shown)
  }
  if (whole) as.integer(x) else as.double(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    corvane_stop("%s must be TRUE or FALSE; got %s.", name,
                 if (is.atomic(x) && length(x) == 1L) format(x) else describe_class(x))
  }
  x
}

check_model_dir <- function(model_dir) {
  if (!is.character(model_dir) || length(model_dir) != 1L || is.na(model_dir) ||
      !nzchar(model_dir)) {
    corvane_stop("model_dir must be the path of a directory; got %s.", describe_class(model_dir))
  }
  # The session's own directory, removed under R's feet, is made again (under
  # a new name).
  if (!dir.exists(model_dir) && identical(model_dir, tempdir())) {
    model_dir <- tempdir(check = TRUE)
  }
  if (!dir.exists(model_dir)) {
    corvane_stop("model_dir must be an existing directory; \"%s\" is not.", model_dir)
  }
  if (file.access(model_dir, 2L) != 0L) {
    corvane_stop("model_dir must be a directory you can write to; \"%s\" is not writable.",
                 model_dir)
  }
  model_dir
}

# Supervised training learns the codes with the classes: it needs labels.
check_supervision <- function(supervised, labels) {
  if (isTRUE(supervised) && is.null(labels)) {
    corvane_stop("supervised = TRUE needs class labels: y is NULL.")
  }
  invisible()
}

# Class labels as ids from 0 and their levels, or NULL for unlabelled documents.
check_labels <- function(y, nd) {
  if (is.null(y)) return(NULL)
  if (!is.atomic(y) || !(is.factor(y) || is.character(y) || is.numeric(y) || is.logical(y))) {
    corvane_stop("y must be a factor, character or integer vector of class labels; got %s.",
                 describe_class(y))
  }
  if (length(y) != nd) {
    corvane_stop("y must hold one label per document: x has %d documents, y has %d labels.",
                 nd, length(y))
  }
  missing <- which(is.na(y))
  if (length(missing) > 0L) {
    corvane_stop("y has %d missing label%s (%s); every document needs a class.",
                 length(missing), if (length(missing) == 1L) "" else "s",
                 which_documents(missing))
  }
  if (is.numeric(y) && any(y != round(y))) {
    corvane_stop("y must hold whole numbers when it is numeric; %s holds %s.",
                 which_documents(which(y != round(y))), format(y[y != round(y)][1L]))
  }
  f <- if (is.factor(y)) y else factor(y)
  used <- length(unique(f))
  if (used == 1L && nd > 0L) {
    corvane_warning(sprintf(paste0("y holds one class only (\"%s\"): there is nothing to classify, ",
                                   "every document will get that class."), as.character(f[1L])))
  }
  if (nlevels(f) > nd) {
    corvane_warning(sprintf(paste0("y has %d levels for %d documents: %d levels have no document and ",
                                   "the classifier can never learn them."),
                            nlevels(f), nd, nlevels(f) - used))
  }
  list(ids = as.integer(f) - 1L, levels = levels(f))
}

# match.arg() in the user's words: the default vector picks its first choice.
choose_one <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    corvane_stop("%s must be one of %s; got %s.", name,
                 paste0("\"", choices, "\"", collapse = ", "),
                 if (is.character(value) && length(value) == 1L) paste0("\"", value, "\"") else
                   describe_class(value))
  }
  value
}

check_start <- function(init, V, n_vocab, K) {
  if (!is.matrix(init) || !is.numeric(init)) {
    corvane_stop(paste0("init must be \"random\", \"uniform\" or a numeric matrix with one row ",
                        "per term and ntopics columns; got %s."), describe_class(init))
  }
  if (ncol(init) != K || !(nrow(init) == V || (nrow(init) == n_vocab && n_vocab > V))) {
    corvane_stop("init must be a %d x %d matrix (terms x topics); got %d x %d.", V, K,
                 nrow(init), ncol(init))
  }
  init <- init[seq_len(V), , drop = FALSE]
  if (any(!is.finite(init)) || any(init < 0)) {
    corvane_stop("init must hold finite, non-negative values.")
  }
  if (any(colSums(init) <= 0)) corvane_stop("init must have a positive sum in every column.")
  storage.mode(init) <- "double"
  dimnames(init) <- NULL
  init
}

# A corvane object whose native list is what prediction can read, with a
# dictionary of finite non-negative values and finite weights.
check_corvane <- function(object) {
  bad <- function(what) corvane_stop("the model object is damaged: %s.", what)
  fault <- model_list_fault(object$model)
  if (!is.null(fault)) bad(fault)
  if (length(object$vocab) != model_sizes(object$model)[["V"]]) {
    bad("its vocabulary does not match its dictionary")
  }
  invisible(object)
}
