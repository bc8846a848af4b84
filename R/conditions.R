# The package's conditions and the small helpers their messages use.

# A classed error raised without the call line: messages speak of the
# arguments as the R function spells them.
corvane_stop <- function(fmt, ...) {
  message <- if (nargs() > 1L) sprintf(fmt, ...) else fmt
  stop(structure(class = c("corvane_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# The warning counterpart: classed, without the call line.
corvane_warning <- function(fmt, ...) {
  message <- if (nargs() > 1L) sprintf(fmt, ...) else fmt
  warning(structure(class = c("corvane_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# "documents 3, 7 and 9" / "documents 3, 7, 9, ... (12 in all)".
which_documents <- function(index, max_shown = 5L) {
  shown <- paste(utils::head(index, max_shown), collapse = ", ")
  if (length(index) == 1L) return(paste("document", shown))
  if (length(index) > max_shown) {
    return(sprintf("documents %s, ... (%d in all)", shown, length(index)))
  }
  paste("documents", shown)
}

describe_class <- function(x) {
  if (is.null(x)) return("NULL")
  paste(class(x), collapse = "/")
}
