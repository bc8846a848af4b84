# Small corpora and argument lists shared by the entry-point tests.

doc_matrix <- function(ids, counts = rep(1L, length(ids))) {
  matrix(as.integer(rbind(ids, counts)), nrow = 2L)
}

tiny_documents <- function() {
  list(doc_matrix(c(0L, 5L), c(2L, 1L)), doc_matrix(2L, 3L), doc_matrix(c(1L, 3L, 4L)))
}

# Valid arguments of the training entry point, in call order.
train_args <- function(documents = tiny_documents(), labels = c(0L, 1L, 0L),
                       model_dir = tempdir(), ...) {
  args <- list(documents_ = documents, labels_ = labels, ntopics_ = 2L, class_num_ = 2L,
               initial_c_ = 16, lambda_ = 0.1, rho_ = 0.01, nfolds_ = 5L, delta_ell_ = 1,
               supervised_ = FALSE, primal_svm_ = TRUE, var_max_iter_ = 5L,
               convergence_ = 1e-4, em_max_iter_ = 2L, em_convergence_ = 1e-4,
               svm_alg_type_ = 2L, model_dir_ = model_dir)
  overrides <- list(...)
  args[names(overrides)] <- overrides
  args
}

call_train <- function(args) {
  do.call(.Call, c(list(corvane:::C_corvaneTrain), unname(args)))
}

# A fresh empty directory that is removed when the calling test ends.
scratch_parent <- function(env = parent.frame()) {
  dir <- tempfile("corvane-parent-")
  dir.create(dir)
  do.call(on.exit, list(call("unlink", dir, recursive = TRUE), add = TRUE), envir = env)
  dir
}

# Documents drawn from three topics over disjoint blocks of ten terms.
synthetic_corpus <- function(n_docs = 60L, seed = 7L) {
  set.seed(seed)
  topics <- lapply(0:2, function(t) {
    p <- rep(0.001, 30L)
    p[t * 10L + 1:10] <- 1
    p / sum(p)
  })
  labels <- rep(0:2, length.out = n_docs)
  docs <- lapply(labels, function(t) {
    counts <- tabulate(sample.int(30L, 60L, replace = TRUE, prob = topics[[t + 1L]]), 30L)
    present <- which(counts > 0L)
    rbind(as.integer(present - 1L), as.integer(counts[present]))
  })
  list(documents = docs, labels = labels, topics = topics)
}

cosine <- function(a, b) sum(a * b) / sqrt(sum(a^2) * sum(b^2))
