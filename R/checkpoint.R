# Checkpoints of a training on shards: every `every` iterations the driver
# saves its state ("checkpoint.rds": dictionary, classifier, trace, loop
# counters) and every shard its word codes ("shard-<i>-<iteration>.codes"),
# each written under a temporary name and renamed, the driver's state last, so
# the directory always holds one whole checkpoint; a checkpoint that fails
# removes what it wrote. The state records a fingerprint of every shard's
# documents (checkpoints written before it have none). A training holds the
# directory's lock file while it runs. The directory must be reachable under
# the same path from the driver and every worker (a shared file system for
# workers on other hosts).

corvane_checkpoint <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir)) {
    corvane_stop("dir must be the path of a checkpoint directory.")
  }
  file <- file.path(dir, "checkpoint.rds")
  if (!file.exists(file)) corvane_stop("\"%s\" holds no checkpoint (no checkpoint.rds).", dir)
  saved <- tryCatch(readRDS(file), error = function(e) NULL)
  if (!is.list(saved) || !identical(saved$format, 1L)) {
    corvane_stop("\"%s\" is not a corvane checkpoint.", file)
  }
  fault <- checkpoint_fault(saved)
  if (!is.null(fault)) corvane_stop("\"%s\" is not a whole corvane checkpoint: %s.", file, fault)
  structure(c(saved, list(dir = normalizePath(dir))), class = "corvane_checkpoint")
}

# What is wrong with a saved checkpoint (NULL: nothing): every part the
# training reads, of the sizes its counts give, and finite.
checkpoint_fault <- function(saved) {
  state <- saved$state
  parts <- c("loop", "beta", "eta", "mu", "classifier", "lossaug", "trace", "qp")
  if (!is.list(state) || !all(parts %in% names(state))) {
    return(sprintf("its state lacks %s", paste(setdiff(parts, names(state)), collapse = ", ")))
  }
  settings <- saved$settings
  if (!is.list(settings) || length(settings) != length(native_setting_names) ||
      !is.integer(saved$shard_docs) ||
      length(saved$shard_docs) == 0L || anyNA(saved$shard_docs) || !is.integer(saved$V) ||
      length(saved$V) != 1L || is.na(saved$V)) {
    return("its shard counts, number of terms or settings are missing")
  }
  K <- native_setting(settings, "ntopics")
  L <- native_setting(settings, "class_num")
  D <- sum(saved$shard_docs)
  sizes <- list(loop = 4, beta = K * saved$V, eta = K * L, mu = D * L, classifier = 4, qp = 6)
  for (name in names(sizes)) {
    if (!is.double(state[[name]]) || length(state[[name]]) != sizes[[name]]) {
      return(sprintf("its %s does not fit its sizes", name))
    }
    if (any(!is.finite(state[[name]]))) {
      return(sprintf("its %s holds values that are not finite numbers",
                     if (name == "beta") "dictionary" else name))
    }
  }
  if (any(state$beta < 0)) return("its dictionary holds negative values")
  if (!is.integer(state$lossaug) || length(state$lossaug) != D) {
    return("its labels do not fit its sizes")
  }
  if (!is.double(state$trace) || !is.matrix(state$trace) || ncol(state$trace) != 8L) {
    return("its trace does not fit")
  }
  if (!is.null(saved$fingerprint) &&
      (!is.character(saved$fingerprint) || length(saved$fingerprint) != length(saved$shard_docs))) {
    return("its fingerprint of the documents does not fit its shards")
  }
  NULL
}

print.corvane_checkpoint <- function(x, ...) {
  cat(sprintf("corvane checkpoint after iteration %d: %d shards, %d documents, %d topics (%s)\n",
              as.integer(x$state$loop[1L]), length(x$shard_docs), sum(x$shard_docs),
              native_setting(x$settings, "ntopics"), x$dir))
  invisible(x)
}

check_checkpointing <- function(checkpoint, every, sharded) {
  if (is.null(checkpoint)) return(NULL)
  if (!sharded) corvane_stop("checkpoint needs the documents in shards: x = corvane_shards(...).")
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !dir.exists(checkpoint)) {
    corvane_stop("checkpoint must be the path of an existing directory.")
  }
  every <- check_number(every, "checkpoint_every", min = 1, whole = TRUE)
  list(dir = normalizePath(checkpoint), every = as.integer(every))
}

# Takes the checkpoint directory's lock file ("checkpoint.lock": the pid and
# host of the training that holds it) and returns its path. Writing the lock
# is also the check, before any training, that the directory takes files. A
# lock of a process of this host that has died is taken over; any other lock
# refuses the directory.
lock_checkpoint <- function(dir) {
  lock <- file.path(dir, "checkpoint.lock")
  host <- Sys.info()[["nodename"]]
  temporary <- tempfile(".checkpoint.lock-", tmpdir = dir)
  on.exit(unlink(temporary))
  written <- tryCatch({
    writeLines(sprintf("%d %s", Sys.getpid(), host), temporary)
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!written) {
    corvane_stop("checkpoint must be a directory you can write to; \"%s\" is not writable.", dir)
  }
  for (attempt in 1:2) {
    # A hard link is made whole or not at all, and never over another file.
    if (suppressWarnings(file.link(temporary, lock))) return(lock)
    if (!file.exists(lock) && file.copy(temporary, lock, overwrite = FALSE)) return(lock)
    holder <- lock_holder(lock)
    if (attempt == 1L && holder$stale) {
      unlink(lock)
      next
    }
    refuse_locked("checkpoint directory", dir, holder, lock)
  }
}

# Resuming only reads the directory: it must not be in use, and is not locked.
check_checkpoint_unlocked <- function(dir, what) {
  lock <- file.path(dir, "checkpoint.lock")
  if (!file.exists(lock)) return(invisible())
  holder <- lock_holder(lock)
  if (!holder$stale) refuse_locked(what, dir, holder, lock)
  invisible()
}

# Who holds a lock file; stale: a process of this host that no longer runs.
lock_holder <- function(lock) {
  fields <- strsplit(tryCatch(readLines(lock, n = 1L, warn = FALSE), error = function(e) ""),
                     " ", fixed = TRUE)[[1L]]
  pid <- suppressWarnings(as.integer(fields[1L]))
  named <- length(fields) == 2L && !is.na(pid)
  list(named = named, text = if (named) sprintf("process %d on %s", pid, fields[2L]) else
         "its lock file names no process",
       stale = named && identical(fields[2L], Sys.info()[["nodename"]]) && !process_alive(pid))
}

refuse_locked <- function(what, dir, holder, lock) {
  corvane_stop(paste0("%s \"%s\" is in use by another training (%s); if that training has ",
                      "ended, remove \"%s\"."), what, dir, holder$text, lock)
}

process_alive <- function(pid) {
  if (dir.exists("/proc/self")) return(dir.exists(file.path("/proc", pid)))
  isTRUE(tools::pskill(pid, 0L))
}

# The save function the native driver calls with its state, once the shards
# have written their files.
checkpoint_saver <- function(pool, where, settings) {
  function(state) {
    n <- as.integer(state$loop[1L])
    file <- file.path(where$dir, "checkpoint.rds")
    temporary <- paste0(file, ".tmp")
    # Until the state is in place, this checkpoint's files are removed on any exit.
    whole <- FALSE
    on.exit(if (!whole) {
      unlink(c(temporary, checkpoint_codes(where$dir, seq_along(pool$shard_docs), n)))
    })
    written <- tryCatch({
      saveRDS(list(format = 1L, state = state, shard_docs = pool$shard_docs, V = pool$V,
                   settings = native_settings(settings), fingerprint = pool$fingerprints),
              temporary)
      file.rename(temporary, file)
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!written) {
      corvane_stop("the checkpoint of iteration %d could not be written into \"%s\".", n,
                   where$dir)
    }
    whole <- TRUE
    # Older shard files belong to checkpoints now replaced.
    old <- list.files(where$dir, pattern = "^shard-[0-9]+-[0-9]+[.]codes$", full.names = TRUE)
    keep <- sprintf("shard-%d-%d.codes", seq_along(pool$shard_docs), n)
    unlink(old[!basename(old) %in% keep])
    invisible(NULL)
  }
}

# The shards' code files of a checkpoint, and their temporary names.
checkpoint_codes <- function(dir, shards, n) {
  files <- file.path(dir, sprintf("shard-%d-%d.codes", shards, n))
  c(files, paste0(files, ".tmp"))
}

check_resume <- function(init, pool, settings) {
  fault <- checkpoint_fault(init)
  if (!is.null(fault)) corvane_stop("init is not a whole checkpoint: %s.", fault)
  if (!identical(as.integer(init$shard_docs), as.integer(pool$shard_docs)) ||
      !identical(as.integer(init$V), as.integer(pool$V))) {
    corvane_stop(paste0("init is a checkpoint of other shards (%s documents, %d terms); these ",
                        "hold %s documents and %d terms."),
                 paste(init$shard_docs, collapse = " + "), init$V,
                 paste(pool$shard_docs, collapse = " + "), pool$V)
  }
  # The stop rules (em_max_iter, em_convergence) may change on resuming.
  kept <- !native_setting_names %in% c("em_max_iter", "em_convergence")
  if (!identical(init$settings[kept], native_settings(settings)[kept])) {
    corvane_stop("init is a checkpoint of a training with other settings.")
  }
  if (is.null(init$fingerprint)) {
    corvane_warning(paste0("init is a checkpoint without a fingerprint of its documents (written by an ",
                           "older corvane): only their counts could be checked against these shards."))
  } else if (!identical(init$fingerprint, pool$fingerprints)) {
    other <- which(init$fingerprint != pool$fingerprints)
    corvane_stop(paste0("init is a checkpoint of other documents: shard%s %s of these hold%s ",
                        "other term ids or counts than the shard%s it was made from."),
                 if (length(other) == 1L) "" else "s", paste(other, collapse = ", "),
                 if (length(other) == 1L) "s" else "", if (length(other) == 1L) "" else "s")
  }
  invisible()
}
