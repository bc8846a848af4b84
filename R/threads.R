# The number of threads the native core codes documents and sums the
# dictionary gradient with. It is process-wide, set once when the package
# loads and changed with corvane_threads(); results do not depend on it.

corvane_threads <- function(n = NULL) {
  if (is.null(n)) return(.Call(C_corvaneThreads, NULL))
  n <- check_number(n, "n", min = 1, whole = TRUE)
  invisible(.Call(C_corvaneThreads, n))
}

# All cores, fewer when OMP_THREAD_LIMIT or the option corvane.threads says
# so, and at most 2 under R CMD check's core limit (CRAN's rule).
default_threads <- function() {
  n <- suppressWarnings(parallel::detectCores())
  if (length(n) != 1L || is.na(n) || n < 1) n <- 1L
  caps <- c(thread_cap(Sys.getenv("OMP_THREAD_LIMIT"), "OMP_THREAD_LIMIT"),
            thread_cap(getOption("corvane.threads"), "option corvane.threads"))
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) {
    caps <- c(caps, 2L)
  }
  as.integer(min(n, caps))
}

# A positive whole number of threads from an environment variable or option;
# NULL when it is unset, with a warning when it is set to something else.
thread_cap <- function(value, what) {
  if (is.null(value) || identical(value, "")) return(NULL)
  number <- suppressWarnings(as.numeric(value))
  if (length(number) != 1L || is.na(number) || number < 1 || number != round(number)) {
    corvane_warning(sprintf("corvane: ignoring %s = %s: it is not a positive whole number of threads.",
                            what, format(value)))
    return(NULL)
  }
  min(number, .Machine$integer.max)
}

.onLoad <- function(libname, pkgname) {
  .Call(C_corvaneThreads, default_threads())
  invisible()
}
