# Checkpoints of a training on shards: every `every` iterations the driver
# saves its state ("checkpoint.rds": dictionary, classifier, trace, loop
# counters) and every shard its word codes ("shard-<i>-<iteration>.codes"),
# each written under a temporary name and renamed, the driver's state last, so
# the directory always holds one whole checkpoint. The directory must be
# reachable under the same path from the driver and every worker (a shared file
# system for workers on other hosts).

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
  structure(c(saved, list(dir = normalizePath(dir))), class = "corvane_checkpoint")
}

print.corvane_checkpoint <- function(x, ...) {
  cat(sprintf("corvane checkpoint after iteration %d: %d shards, %d documents, %d topics (%s)\n",
              as.integer(x$state$loop[1L]), length(x$shard_docs), sum(x$shard_docs),
              x$settings[[1L]], x$dir))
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

# The save function the native driver calls with its state, once the shards
# have written their files.
checkpoint_saver <- function(pool, where, settings) {
  function(state) {
    n <- as.integer(state$loop[1L])
    file <- file.path(where$dir, "checkpoint.rds")
    temporary <- paste0(file, ".tmp")
    saveRDS(list(format = 1L, state = state, shard_docs = pool$shard_docs, V = pool$V,
                 settings = unname(settings)), temporary)
    if (!file.rename(temporary, file)) {
      unlink(temporary)
      corvane_stop("the checkpoint could not be written into \"%s\".", where$dir)
    }
    # Older shard files belong to checkpoints now replaced.
    old <- list.files(where$dir, pattern = "^shard-[0-9]+-[0-9]+[.]codes$", full.names = TRUE)
    keep <- sprintf("shard-%d-%d.codes", seq_along(pool$shard_docs), n)
    unlink(old[!basename(old) %in% keep])
    invisible(NULL)
  }
}

check_resume <- function(init, pool, settings) {
  if (!identical(as.integer(init$shard_docs), as.integer(pool$shard_docs)) ||
      !identical(as.integer(init$V), as.integer(pool$V))) {
    corvane_stop(paste0("init is a checkpoint of other shards (%s documents, %d terms); these ",
                        "hold %s documents and %d terms."),
                 paste(init$shard_docs, collapse = " + "), init$V,
                 paste(pool$shard_docs, collapse = " + "), pool$V)
  }
  # The stop rules (em_max_iter, em_convergence) may change on resuming.
  if (!identical(init$settings[-(12:13)], unname(settings[1:14])[-(12:13)])) {
    corvane_stop("init is a checkpoint of a training with other settings.")
  }
  invisible()
}

worker_save_codes <- function(key, dir, n, shards) {
  state <- get(key, envir = shard_registry)
  for (j in seq_along(state$shards)) {
    file <- file.path(dir, sprintf("shard-%d-%d.codes", shards[[j]], n))
    temporary <- paste0(file, ".tmp")
    ok <- tryCatch({
      .Call(C_corvaneShardSaveCodes, state$shards[[j]], temporary)
      file.rename(temporary, file)
    }, error = function(e) {
      unlink(temporary)
      stop(e)
    })
    if (!ok) {
      unlink(temporary)
      stop(sprintf("could not write \"%s\".", file), call. = FALSE)
    }
  }
  invisible(NULL)
}

worker_load_codes <- function(key, dir, n, shards) {
  state <- get(key, envir = shard_registry)
  for (j in seq_along(state$shards)) {
    .Call(C_corvaneShardLoadCodes, state$shards[[j]],
          file.path(dir, sprintf("shard-%d-%d.codes", shards[[j]], n)))
  }
  invisible(NULL)
}
