# Memory checked before anything large is drawn or allocated: what training
# needs at the least, against what this process can get (physical memory, the
# address-space limit, the cgroup's limit), and a word about a term id far
# beyond the others, which makes every topic that long.

# Bytes training needs at the least: the native pre-check's lower bound plus
# the V x K random start R draws.
training_bytes <- function(documents, V, K, L) {
  words <- sum(as.double(vapply(documents, ncol, integer(1))))
  D <- length(documents)
  term_index <- if (corvane_threads() > 1L) 4 * words + V + D else 0
  doubles <- (D + words) * K + words + V * K + 15 * V * K + V + D * L + term_index
  8 * doubles + 24 * V + 8 * V * K
}

# The bytes this process can still get, and what limits it; Inf when nothing
# can be read (not Linux).
available_memory <- function() {
  read_number <- function(path) {
    if (!file.exists(path)) return(NA_real_)
    value <- suppressWarnings(as.numeric(readLines(path, n = 1L, warn = FALSE)))
    if (length(value) == 1L) value else NA_real_
  }
  status_kb <- function(field, path = "/proc/self/status") {
    if (!file.exists(path)) return(NA_real_)
    line <- grep(paste0("^", field, ":"), readLines(path, warn = FALSE), value = TRUE)
    if (length(line) == 0L) return(NA_real_)
    1024 * as.numeric(gsub("[^0-9]", "", line[1L]))
  }
  limits <- c(physical = status_kb("MemAvailable", "/proc/meminfo"))
  if (file.exists("/proc/self/limits")) {
    line <- grep("^Max address space", readLines("/proc/self/limits", warn = FALSE),
                 value = TRUE)
    soft <- if (length(line) == 1L) strsplit(trimws(sub("^Max address space", "", line)),
                                             "[[:space:]]+")[[1L]][1L] else "unlimited"
    if (!identical(soft, "unlimited")) {
      limits[["address-space limit"]] <- as.numeric(soft) - status_kb("VmSize")
    }
  }
  cgroup_max <- read_number("/sys/fs/cgroup/memory.max")
  if (!is.na(cgroup_max)) {
    limits[["cgroup limit"]] <- cgroup_max - read_number("/sys/fs/cgroup/memory.current")
  } else {
    v1 <- read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes")
    if (!is.na(v1) && v1 < 2^60) {
      limits[["cgroup limit"]] <- v1 - read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes")
    }
  }
  limits <- limits[!is.na(limits)]
  if (length(limits) == 0L) return(list(bytes = Inf, what = "unknown"))
  list(bytes = max(0, min(limits)), what = names(limits)[which.min(limits)])
}

# The largest term id and where it is, when it stands far beyond all the
# others (a stray id makes the dictionary that many rows long); else NULL.
stray_term_id <- function(documents) {
  last <- vapply(documents, function(d) if (ncol(d) > 0L) as.double(d[1L, ncol(d)]) else -1,
                 numeric(1))
  if (length(last) == 0L || max(last) < 1e5) return(NULL)
  largest <- max(last)
  where <- which(last == largest)[1L]
  ids <- sort(unique(unlist(lapply(documents, function(d) d[1L, ]), use.names = FALSE)),
              decreasing = TRUE)
  following <- if (length(ids) > 1L) ids[2L] else -1
  if (largest < 10 * (following + 1)) return(NULL)
  list(id = largest, document = where, following = following)
}

# How many of the V term ids 0..V-1 the documents use, when that is at most a
# tenth of a dictionary of 10^5 rows or more (the rest are terms no document
# uses, as empty columns of a matrix leave them); else NULL.
used_terms <- function(documents, V) {
  if (V < 1e5) return(NULL)
  ids <- unlist(lapply(documents, function(d) d[1L, ]), use.names = FALSE)
  used <- length(unique(ids))
  if (10 * used > V) return(NULL)
  used
}

# Refuses a training that cannot fit, and warns of a stray term id or of a
# dictionary made long by terms no document uses, before anything is drawn.
# `what` names the function for the message.
check_training_memory <- function(documents, V, K, L, what = "corvane") {
  stray <- stray_term_id(documents)
  used <- if (is.null(stray)) used_terms(documents, V)
  stray_text <- if (!is.null(stray)) {
    sprintf(paste0("; term id %.0f (document %d) is far beyond the other ids (the next is %.0f) ",
                   "and makes every topic %.0f terms long: number the terms from 0 without gaps"),
            stray$id, stray$document, stray$following, stray$id + 1)
  } else if (!is.null(used)) {
    sprintf(paste0("; only %d of the term ids 0 to %.0f occur in the documents, and the %.0f ",
                   "others make every topic %.0f terms long: drop the terms no document uses ",
                   "(empty columns) or number the terms from 0 without gaps"),
            used, V - 1, V - used, V)
  } else {
    ""
  }
  needed <- training_bytes(documents, V, K, L)
  room <- available_memory()
  if (needed > room$bytes) {
    corvane_stop(paste0("%s: training %d topics on %.0f terms and %d documents needs at least ",
                        "%.1f GB, more than the %.1f GB this process can get (%s): lower ntopics, ",
                        "or drop rare terms%s."),
                 what, K, V, length(documents), needed / 1e9, room$bytes / 1e9, room$what,
                 stray_text)
  }
  if (nzchar(stray_text)) {
    warning(sprintf("%s: %s.", what, sub("^; ", "", stray_text)), call. = FALSE)
  }
  invisible(needed)
}
