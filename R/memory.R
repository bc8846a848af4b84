# Memory checked before anything large is drawn or allocated: what training
# needs at the least, against what this process can get (physical memory, the
# address-space limit, the cgroup's limit), and a word about a term id far
# beyond the others, which makes every topic that long.

# Bytes training needs at the least: the native pre-check's lower bound plus
# the V x K random start R draws, for D documents of `words` distinct words.
training_bytes <- function(words, D, V, K, L) {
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

# The largest term id of documents in the core's form, the first document that
# holds it and the largest id below it (-1 for none).
term_id_extremes <- function(documents) {
  if (length(documents) == 0L) return(list(largest = -1, document = NA_integer_, following = -1))
  last <- vapply(documents, function(d) {
    n <- ncol(d)
    c(if (n > 0L) d[1L, n] else -1, if (n > 1L) d[1L, n - 1L] else -1)
  }, numeric(2))
  largest <- max(last[1L, ])
  list(largest = largest, document = which(last[1L, ] == largest)[1L],
       following = max(ifelse(last[1L, ] < largest, last[1L, ], last[2L, ])))
}

# The extremes of the whole corpus from those of its shards, whose documents
# are numbered from first + 1.
shard_id_extremes <- function(parts, first) {
  largest <- vapply(parts, `[[`, numeric(1), "largest")
  top <- which.max(largest)
  list(largest = largest[top], document = first[top] + parts[[top]]$document,
       following = max(c(largest[largest < largest[top]],
                         vapply(parts, `[[`, numeric(1), "following"))))
}

# The largest term id and where it is, when it stands far beyond all the
# others (a stray id makes the dictionary that many rows long); else NULL.
stray_term_id <- function(extremes) {
  if (extremes$largest < 1e5 || extremes$largest < 10 * (extremes$following + 1)) return(NULL)
  list(id = extremes$largest, document = extremes$document, following = extremes$following)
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
  stray <- stray_term_id(term_id_extremes(documents))
  check_memory_for(sum(as.double(vapply(documents, ncol, integer(1)))), length(documents), V, K,
                   L, stray, what, used = if (is.null(stray)) used_terms(documents, V))
}

# The same check of a training on shards, for the driver's part: the word
# codes of shards on the nodes are checked where they open.
check_shard_memory <- function(pool, V, K, L) {
  words <- if (is.null(pool$cluster)) sum(pool$words) else 0
  check_memory_for(words, pool$nd, V, K, L,
                   stray_term_id(shard_id_extremes(pool$extremes, pool$first)), "corvane")
}

# A node's part: its shards' word codes and document codes beside a copy of
# the dictionary and its gradient.
check_node_memory <- function(words, D, V, K) {
  needed <- 8 * ((D + words) * K + 2 * as.double(V) * K)
  room <- available_memory()
  if (needed > room$bytes) {
    corvane_stop(paste0("its shards need at least %.1f GB for %d topics over %.0f terms and %.0f ",
                        "documents, more than the %.1f GB it can get (%s): lower ntopics, use ",
                        "more workers, or drop rare terms."),
                 needed / 1e9, K, V, D, room$bytes / 1e9, room$what)
  }
  invisible(needed)
}

# `used`: how many term ids occur, when few of a long dictionary do (used_terms()).
check_memory_for <- function(words, D, V, K, L, stray, what, used = NULL) {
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
  needed <- training_bytes(words, D, V, K, L)
  room <- available_memory()
  if (needed > room$bytes) {
    corvane_stop(paste0("%s: training %d topics on %.0f terms and %d documents needs at least ",
                        "%.1f GB, more than the %.1f GB this process can get (%s): lower ntopics, ",
                        "or drop rare terms%s."),
                 what, K, V, D, needed / 1e9, room$bytes / 1e9, room$what,
                 stray_text)
  }
  if (nzchar(stray_text)) {
    corvane_warning(sprintf("%s: %s.", what, sub("^; ", "", stray_text)))
  }
  invisible(needed)
}
