# The native model list, read and written by name in one place: what
# corvaneTrain returns and corvaneTest reads back (element 6, the directory,
# only names where it was trained).

model_slot <- c(constants = 1L, sizes = 2L, beta = 3L, mu = 4L, eta = 5L, dir = 6L)
# Positions in the constants and sizes vectors.
constant_slot <- c(delta_ell = 1L, lambda = 2L, rho = 3L, gamma = 4L, C = 5L, doc_loss = 6L,
                   eta_offset = 7L, rate_epsilon = 8L, svm_objective = 9L)

# K, L, V and D, named.
model_sizes <- function(m) {
  sizes <- m[[model_slot[["sizes"]]]]
  c(K = sizes[1L], L = sizes[2L], V = sizes[3L], D = sizes[4L])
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
