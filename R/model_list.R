# The native model list, read and written by name in one place: what
# corvaneTrain returns and corvaneTest reads back (element 6, the directory,
# only names where it was trained). Only the slot tables below and the layout
# check know its positions.

model_slot <- c(constants = 1L, sizes = 2L, beta = 3L, mu = 4L, eta = 5L, dir = 6L)
# Positions in the constants and sizes vectors.
constant_slot <- c(delta_ell = 1L, lambda = 2L, rho = 3L, gamma = 4L, C = 5L, doc_loss = 6L,
                   eta_offset = 7L, rate_epsilon = 8L, svm_objective = 9L)
size_slot <- c(K = 1L, L = 2L, V = 3L, D = 4L)

# K, L, V and D, named.
model_sizes <- function(m) {
  sizes <- m[[model_slot[["sizes"]]]]
  c(K = sizes[size_slot[["K"]]], L = sizes[size_slot[["L"]]], V = sizes[size_slot[["V"]]],
    D = sizes[size_slot[["D"]]])
}

model_part <- function(m, name) m[[model_slot[[name]]]]

model_constant <- function(m, name) m[[model_slot[["constants"]]]][constant_slot[[name]]]

# The K x L classifier weights (class-major in the list).
model_eta <- function(m) {
  sizes <- model_sizes(m)
  matrix(model_part(m, "eta"), nrow = sizes[["K"]], ncol = sizes[["L"]])
}

# The list with another classifier: weights (class-major), threshold, objective.
with_classifier <- function(m, eta, offset, objective) {
  m[[model_slot[["eta"]]]] <- eta
  m[[model_slot[["constants"]]]][constant_slot[["eta_offset"]]] <- offset
  m[[model_slot[["constants"]]]][constant_slot[["svm_objective"]]] <- objective
  m
}

# One of K, L, V, D of what looks like a model list, else 1: a default that
# leaves a malformed list to the entry point's own message.
model_size <- function(m, name) {
  sizes <- if (is.list(m) && length(m) >= model_slot[["sizes"]]) model_part(m, "sizes")
  if (is.numeric(sizes) && length(sizes) == length(size_slot)) {
    return(as.integer(sizes[size_slot[[name]]]))
  }
  1L
}

# The dictionary of what looks like a model list, or NULL.
model_dictionary <- function(m) {
  if (!is.list(m) || length(m) < model_slot[["beta"]]) return(NULL)
  beta <- model_part(m, "beta")
  if (is.matrix(beta)) beta else NULL
}

# What keeps m from being a model list prediction can read (NULL: nothing):
# its six parts of their types, of sizes that agree, and finite, with a
# dictionary of non-negative values.
model_list_fault <- function(m) {
  if (!is.list(m) || length(m) != length(model_slot)) {
    return("its native model list does not have six elements")
  }
  constants <- model_part(m, "constants")
  sizes <- model_part(m, "sizes")
  if (!is.double(constants) || length(constants) != length(constant_slot) ||
      !is.integer(sizes) || length(sizes) != length(size_slot) || anyNA(sizes)) {
    return("its constants or sizes are malformed")
  }
  n <- model_sizes(m)
  beta <- model_part(m, "beta")
  if (!is.matrix(beta) || !is.double(beta) || nrow(beta) != n[["V"]] || ncol(beta) != n[["K"]]) {
    return(sprintf("its dictionary is not a %d x %d matrix", n[["V"]], n[["K"]]))
  }
  if (any(!is.finite(beta)) || any(beta < 0)) {
    return("its dictionary holds NaN, infinite or negative entries")
  }
  mu <- model_part(m, "mu")
  eta <- model_part(m, "eta")
  if (!is.double(mu) || length(mu) != n[["L"]] * n[["D"]] || !is.double(eta) ||
      length(eta) != n[["K"]] * n[["L"]]) {
    return("its classifier weights do not match its sizes")
  }
  if (any(!is.finite(eta)) || any(!is.finite(mu)) || any(!is.finite(constants))) {
    return("its classifier weights or constants hold NaN or infinite entries")
  }
  NULL
}
