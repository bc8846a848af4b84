# Thin wrappers over the two native entry points: every setting is a named
# argument with a default, coerced to the exact type the entry point checks.

# A whole number beyond the integers stays a double: as.integer() would make it NA.
as_int1 <- function(x) {
  if (is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x) &&
      abs(x) <= .Machine$integer.max) {
    return(as.integer(x))
  }
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(as.integer(x))
  x  # left for the entry point to reject with its own message
}

as_real1 <- function(x) {
  if ((is.numeric(x) || is.logical(x)) && length(x) == 1L) return(as.double(x))
  x
}

as_flag1 <- function(x) {
  if (is.numeric(x) && length(x) == 1L && !is.na(x) && x %in% c(0, 1)) return(as.logical(x))
  x
}

as_labels <- function(labels) {
  if (is.null(labels)) return(NULL)
  if (is.factor(labels)) return(as.integer(labels) - 1L)
  if (is.numeric(labels) && all(is.na(labels) | labels == round(labels))) {
    return(as.integer(labels))
  }
  labels
}

# Integer-valued double matrices (what rbind() of numeric ids makes) become
# integer matrices; anything else goes to the entry point as it is.
as_documents <- function(documents) {
  if (!is.list(documents)) return(documents)
  lapply(documents, function(d) {
    if (is.matrix(d) && is.double(d) && all(is.finite(d)) && all(d == round(d))) {
      storage.mode(d) <- "integer"
    }
    d
  })
}

# Runs a native routine; its error is raised again without the call line,
# which would only show do.call's internals.
# Some native messages end in a newline, which R would print as a blank line.
# Given the model directory, a failure to make the scratch directory in it
# says why, as far as R can tell.
call_native <- function(routine, args, model_dir = NULL) {
  tryCatch(do.call(.Call, c(list(routine), args)), error = function(e) {
    message <- sub("[[:space:]]+$", "", conditionMessage(e))
    if (startsWith(message, "Problem creating directory") && is.character(model_dir) &&
        length(model_dir) == 1L && !is.na(model_dir)) {
      message <- paste0(message, ": ", scratch_failure(model_dir))
    }
    corvane_stop(message)
  })
}

scratch_failure <- function(model_dir) {
  if (!file.exists(model_dir)) return(sprintf("model_dir \"%s\" does not exist.", model_dir))
  if (!dir.exists(model_dir)) return(sprintf("model_dir \"%s\" is not a directory.", model_dir))
  if (file.access(model_dir, 2L) != 0L) {
    return(sprintf("model_dir \"%s\" is not writable.", model_dir))
  }
  "the system refused it."
}

# What a user can fix before the native routine sees documents it would
# misread: every document empty, documents of zero counts only (training), or
# more tokens in one document than its 32-bit total holds. Anything not a list
# of integer-valued 2-row matrices is left to the entry point's own message.
check_wrapper_documents <- function(documents, caller, training) {
  if (!is.list(documents)) return(invisible())
  shaped <- vapply(documents, function(d) {
    is.matrix(d) && is.numeric(d) && nrow(d) == 2L && !anyNA(d)
  }, logical(1))
  if (!all(shaped)) return(invisible())
  widths <- vapply(documents, ncol, integer(1))
  totals <- vapply(documents, function(d) sum(as.double(d[2L, ])), numeric(1))
  over <- which(totals > .Machine$integer.max)
  if (length(over) > 0L) {
    corvane_stop(sprintf("%s: %s hold%s more than %d tokens (the most one document may hold).", caller,
                 which_documents(over), if (length(over) == 1L) "s" else "",
                 .Machine$integer.max))
  }
  if (!training) return(invisible())
  if (length(documents) > 0L && all(widths == 0L)) {
    corvane_stop(sprintf("%s needs words to learn topics from: every document is empty (2 x 0).",
                 caller))
  }
  zero <- which(widths > 0L & totals == 0)
  if (length(zero) > 0L) {
    corvane_stop(sprintf(paste0("%s: %s hold%s only zero counts; drop %s or give %s counts above 0 ",
                        "(an empty document is a 2 x 0 matrix)."), caller, which_documents(zero),
                 if (length(zero) == 1L) "s" else "", if (length(zero) == 1L) "it" else "them",
                 if (length(zero) == 1L) "it" else "them"))
  }
  invisible()
}

# The scratch directory's parent: R's session directory is made again (under
# a new name) if something removed it; other paths are the entry point's to
# refuse.
scratch_parent_dir <- function(model_dir) {
  if (is.character(model_dir) && length(model_dir) == 1L && !is.na(model_dir) &&
      identical(model_dir, tempdir()) && !dir.exists(model_dir)) {
    return(tempdir(check = TRUE))
  }
  model_dir
}

default_class_num <- function(labels) {
  labels <- as_labels(labels)
  if (is.integer(labels) && length(labels) > 0L && !all(is.na(labels))) {
    return(max(labels, na.rm = TRUE) + 1L)
  }
  1L
}

# Train a sparse topic-coding model


corvane_train <- function(documents, labels = NULL, ntopics, class_num = default_class_num(labels),
                          initial_c, lambda, rho, nfolds, delta_ell, supervised, primal_svm,
                          var_max_iter, convergence, em_max_iter, em_convergence, svm_alg_type,
                          model_dir = tempdir(), init = c("random", "uniform")) {
  # The native routine would make a model of no terms that nothing can use.
  if (is.list(documents) && length(documents) == 0L) {
    corvane_stop("corvane_train needs at least one document.")
  }
  check_wrapper_documents(documents, "corvane_train", training = TRUE)
  if (isTRUE(as_flag1(supervised)) && is.null(labels)) {
    corvane_stop("corvane_train: supervised = TRUE needs class labels: labels is NULL.")
  }
  model_dir <- scratch_parent_dir(model_dir)
  settings <- coerce_settings(mget(native_setting_names, envir = environment()))
  documents <- as_documents(documents)
  args <- c(list(documents, as_labels(labels)), native_settings(settings), list(model_dir))
  if (is.character(init)) {
    init <- match.arg(init)
    if (init == "uniform") return(call_native(C_corvaneTrain, args, model_dir))
    start <- random_dictionary(documents, settings$ntopics)
    # Documents or ntopics the native checks will reject: let them say why.
    if (is.null(start)) return(call_native(C_corvaneTrain, args, model_dir))
    return(with_seed_restored_on_error(
      call_native(C_corvaneTrainFromDictionary, c(args, list(start$beta)), model_dir),
      start$seed))
  }
  if (!is.matrix(init) || !is.numeric(init)) {
    corvane_stop(paste0("init must be \"random\", \"uniform\" or a numeric matrix with one row ",
                        "per term and ntopics columns."))
  }
  storage.mode(init) <- "double"
  call_native(C_corvaneTrainFromDictionary, c(args, list(init)), model_dir)
}

# A random V x K starting dictionary (uniform entries; training renormalises each topic), drawn with R's
# generator so that set.seed() makes training reproducible. NULL when the
# documents or ntopics are not what the native routine accepts. The generator's
# state before the draw comes along, to be put back if training then fails.
random_dictionary <- function(documents, ntopics, check_memory = TRUE) {
  if (!is.list(documents) || !is.integer(ntopics) || length(ntopics) != 1L ||
      is.na(ntopics) || ntopics < 1L) {
    return(NULL)
  }
  V <- 0L
  for (d in documents) {
    if (!is.matrix(d) || !is.integer(d) || nrow(d) != 2L || anyNA(d) || any(d < 0L)) {
      return(NULL)
    }
    if (ncol(d) > 0L) V <- max(V, as.double(max(d[1L, ])) + 1)
  }
  # A dictionary the native routine refuses as too large is not drawn first.
  if (V * ntopics >= .Machine$integer.max) return(NULL)
  if (check_memory) check_training_memory(documents, V, ntopics, 1L, "corvane_train")
  draw_dictionary(V, ntopics)
}

draw_dictionary <- function(V, ntopics) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  # The native routine renormalises every topic; one V x K block is all R holds.
  beta <- stats::runif(V * ntopics)
  dim(beta) <- c(V, ntopics)
  list(beta = beta, seed = seed)
}

# R's generator put back as it was before a draw (seed NULL: it had none).
restore_seed <- function(seed) {
  if (is.null(seed)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  }
}

# A failed call leaves R's generator as it found it.
with_seed_restored_on_error <- function(expr, seed) {
  tryCatch(expr, error = function(e) {
    restore_seed(seed)
    stop(e)
  })
}

# Score documents against every class of a trained model


corvane_predict <- function(model, documents, labels = NULL, ntopics = model_size(model, "K"),
                            class_num = model_size(model, "L"), initial_c, lambda, rho, nfolds,
                            delta_ell, supervised, primal_svm, var_max_iter, convergence,
                            em_max_iter, em_convergence, svm_alg_type, model_dir = tempdir()) {
  check_wrapper_model(model)
  check_wrapper_documents(documents, "corvane_predict", training = FALSE)
  model_dir <- scratch_parent_dir(model_dir)
  settings <- coerce_settings(mget(native_setting_names, envir = environment()))
  # The entry point would code with an NA setting, or one single precision turns
  # into infinity, without a word; its own checks of the settings come first,
  # so a wrong type still gets its message.
  call_native(C_corvaneCheckSettings, list(settings, "wrapper"))
  call_native(C_corvaneTest, c(list(model, as_documents(documents), as_labels(labels)),
                               native_settings(settings), list(model_dir)), model_dir)
}

# NaN or NA weights or constants would come back as NaN scores without a word;
# a list of another shape is the entry point's to refuse.
check_wrapper_model <- function(model) {
  if (!is.list(model) || length(model) != length(model_slot)) return(invisible())
  parts <- c(constants = "constants", "classifier weights" = "eta")
  for (what in names(parts)) {
    values <- model_part(model, parts[[what]])
    if (is.double(values) && any(!is.finite(values))) {
      corvane_stop(sprintf(paste0("corvane_predict: the model's %s (element %d of model) hold NaN, NA ",
                          "or infinite entries."), what, model_slot[[parts[[what]]]]))
    }
  }
  invisible()
}

# Where the last training call's time went (used by the benchmarks).
last_training_profile <- function() .Call(C_corvaneLastProfile)
