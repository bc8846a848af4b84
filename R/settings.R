# The settings table (R/settings_table.R, generated from src/corpus/settings.h)
# at work: the settings in the native routines' call order, their coercion in
# the thin wrappers, their checks in corvane() and the defaults of both (set in
# zzz.R, which R sources last, with the names of the native settings).

# The native settings of a named list, unnamed in call order: what the routines
# take after their documents and labels.
native_settings <- function(settings) {
  missing <- setdiff(native_setting_names, names(settings))
  if (length(missing) > 0L) stop("settings lack ", paste(missing, collapse = ", "))
  unname(settings[native_setting_names])
}

# One native setting of such an unnamed list (as checkpoints keep them).
native_setting <- function(values, name) values[[match(name, native_setting_names)]]

# f with the table's defaults of `column` ("written": the thin wrappers',
# "layer": corvane()'s) on those of its formals that have none.
with_setting_defaults <- function(f, column) {
  given <- formals(f)
  rows <- setting_table[setting_table[[column]] != "" & setting_table$name %in% names(given), ]
  for (i in seq_len(nrow(rows))) {
    if (identical(given[[rows$name[i]]], quote(expr = ))) {
      given[rows$name[i]] <- list(str2lang(rows[[column]][i]))
    }
  }
  formals(f) <- given
  f
}

# The thin wrappers' coercion: R's usual numbers and logicals to the exact
# types the entry points check; anything else is left for their messages.
coerce_settings <- function(values) {
  kinds <- setting_table$kind[match(names(values), setting_table$name)]
  coerce <- list(integer = as_int1, real = as_real1, logical = as_flag1)
  Map(function(x, kind) coerce[[kind]](x), values, kinds)
}

# "0, 2 or 3" of a row's choices.
choice_text <- function(choices) {
  values <- strsplit(choices, " ", fixed = TRUE)[[1L]]
  if (length(values) == 1L) return(values)
  paste(paste(values[-length(values)], collapse = ", "), "or", values[length(values)])
}

# A setting of corvane() checked against its row, in the user's words.
check_setting <- function(x, row) {
  name <- row$name
  if (row$kind == "logical") return(check_flag(x, name))
  if (row$kind == "choice") return(choose_one(x, eval(str2lang(row$layer)), name))
  min <- if (row$bound %in% c("at_least", "above")) row$minimum else -Inf
  value <- check_number(x, name, min = min, min_open = row$bound == "above",
                        whole = row$kind == "integer")
  if (row$bound == "one_of" && !value %in% as.integer(strsplit(row$choices, " ")[[1L]])) {
    corvane_stop("%s must be %s; got %d.", name, choice_text(row$choices), value)
  }
  value
}

# Every setting of `values` (a named list) that corvane() takes from its caller
# checked, in table order; those it derives (class_num) pass as they are.
check_settings <- function(values) {
  rows <- setting_table[setting_table$name %in% names(values), ]
  checked <- lapply(seq_len(nrow(rows)), function(i) {
    x <- values[[rows$name[i]]]
    if (rows$layer[i] == "") x else check_setting(x, rows[i, ])
  })
  stats::setNames(checked, rows$name)
}
