# Stratified k-fold cross-validation of corvane() over a grid of settings,
# and the settings it found best handed back to corvane().

corvane_cv <- function(x, y, grid = data.frame(delta_ell = c(0.3, 1, 3)), folds = 5L,
                       repeats = 1L, vocab = NULL, stopwords = character(),
                       verbose = interactive(), ...) {
  corpus <- as_corpus(x, vocab = vocab, stopwords = stopwords)
  nd <- length(corpus$documents)
  labels <- check_labels(y, nd)
  if (is.null(labels)) corvane_stop("y must give the class of every document.")
  folds <- check_number(folds, "folds", min = 2, whole = TRUE)
  repeats <- check_number(repeats, "repeats", min = 1, whole = TRUE)
  verbose <- check_flag(verbose, "verbose")
  grid <- check_grid(grid, list(...))
  smallest <- min(tabulate(labels$ids + 1L, length(labels$levels)))
  if (folds > nd) corvane_stop("folds must not exceed the number of documents (%d); got %d.",
                               nd, folds)
  if (smallest < folds) {
    corvane_warning(sprintf(paste0("the smallest class has %d document%s, fewer than folds = %d: some ",
                                   "folds hold none of it."), smallest,
                            if (smallest == 1L) "" else "s", folds))
  }
  vocab <- if (is.null(corpus$vocab)) NULL else corpus$vocab
  classes <- factor(labels$levels[labels$ids + 1L], levels = labels$levels)
  assignment <- lapply(seq_len(repeats), function(r) stratified_folds(labels$ids, folds))

  n_fits <- nrow(grid) * repeats * folds
  bar <- if (verbose && interactive()) utils::txtProgressBar(max = n_fits, style = 3) else NULL
  if (!is.null(bar)) on.exit(close(bar))
  accuracy <- matrix(NA_real_, nrow(grid), repeats * folds)
  seconds <- numeric(nrow(grid))
  done <- 0L
  # The first warning of each training that warned.
  warned <- character()
  for (g in seq_len(nrow(grid))) {
    setting <- c(as.list(grid[g, , drop = FALSE]), list(...))
    for (r in seq_len(repeats)) for (f in seq_len(folds)) {
      test <- assignment[[r]] == f
      started <- proc.time()[["elapsed"]]
      # One warning at the end instead of one per training.
      first_warning <- NULL
      model <- withCallingHandlers(
        do.call(corvane, c(list(corpus$documents[!test], classes[!test], vocab = vocab,
                                verbose = FALSE), setting)),
        warning = function(w) {
          if (is.null(first_warning)) first_warning <<- conditionMessage(w)
          invokeRestart("muffleWarning")
        })
      if (!is.null(first_warning)) {
        warned <- c(warned, sprintf("setting %d, repeat %d, fold %d: %s", g, r, f,
                                    first_warning))
      }
      # A held-out document with no term of its training folds gets NA: a miss.
      predicted <- suppressWarnings(suppressMessages(
        predict(model, corpus$documents[test], vocab = vocab)))
      seconds[g] <- seconds[g] + proc.time()[["elapsed"]] - started
      accuracy[g, (r - 1L) * folds + f] <- mean(!is.na(predicted) &
                                                  as.character(predicted) ==
                                                    as.character(classes[test]))
      done <- done + 1L
      if (!is.null(bar)) {
        utils::setTxtProgressBar(bar, done)
      } else if (verbose) {
        message(sprintf("setting %d of %d, repeat %d, fold %d: accuracy %.3f", g, nrow(grid), r,
                        f, accuracy[g, (r - 1L) * folds + f]))
      }
    }
  }
  if (length(warned) > 0L) {
    corvane_warning(sprintf("%d of the %d trainings warned; the first: %s", length(warned), n_fits,
                            warned[[1L]]))
  }
  result <- grid
  result$accuracy <- rowMeans(accuracy)
  result$sd <- if (ncol(accuracy) > 1L) apply(accuracy, 1L, stats::sd) else NA_real_
  result$seconds <- seconds / (repeats * folds)
  result$best <- seq_len(nrow(grid)) == which.max(result$accuracy)
  attr(result, "folds") <- folds
  attr(result, "repeats") <- repeats
  attr(result, "fixed") <- list(...)
  class(result) <- c("corvane_cv", "data.frame")
  result
}

# Fold numbers 1..k, each class dealt out over the folds in a random order so
# that every fold holds its share of every class.
stratified_folds <- function(ids, k) {
  fold <- integer(length(ids))
  offset <- 0L
  for (class in sort(unique(ids))) {
    members <- which(ids == class)
    members <- members[sample.int(length(members))]
    fold[members] <- (seq_along(members) + offset - 1L) %% k + 1L
    # The next class starts where this one stopped, so small classes do not
    # all land in the first folds.
    offset <- (offset + length(members)) %% k
  }
  fold
}

check_grid <- function(grid, fixed) {
  if (is.list(grid) && !is.data.frame(grid)) grid <- expand.grid(grid, stringsAsFactors = FALSE)
  if (!is.data.frame(grid) || nrow(grid) == 0L || ncol(grid) == 0L) {
    corvane_stop("grid must be a data frame (or a list for expand.grid) of settings with at least one row; got %s.",
                 describe_class(grid))
  }
  unknown <- setdiff(names(grid), setting_table$name[setting_table$tunable])
  if (length(unknown) > 0L) {
    corvane_stop("grid has columns that are not settings of corvane(): %s.",
                 paste(unknown, collapse = ", "))
  }
  both <- intersect(names(grid), names(fixed))
  if (length(both) > 0L) {
    corvane_stop("%s is given both in grid and as a fixed setting.", both[1L])
  }
  grid
}

# The best row of a cross-validation as corvane() arguments.
best_settings <- function(cv) {
  best <- cv[cv$best, setdiff(names(cv), c("accuracy", "sd", "seconds", "best")), drop = FALSE]
  best <- lapply(as.list(best), function(v) if (is.factor(v)) as.character(v) else v)
  c(best, attr(cv, "fixed"))
}

print.corvane_cv <- function(x, digits = 3L, ...) {
  cat(sprintf("corvane cross-validation: %d settings, %d folds%s\n", nrow(x), attr(x, "folds"),
              if (attr(x, "repeats") > 1L) sprintf(" x %d repeats", attr(x, "repeats")) else ""))
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(shown, "folds") <- attr(shown, "repeats") <- attr(shown, "fixed") <- NULL
  shown$best <- ifelse(shown$best, "*", "")
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}
