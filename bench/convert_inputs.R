# Conversion of each input form of corvane() to its documents, on the 20
# Newsgroups training corpus. Side by side, the same triplets made into a
# dgCMatrix by Matrix::sparseMatrix(), a linear-time C conversion, as the yardstick.
#
#   Rscript bench/convert_inputs.R [repeats]
args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5L
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
library(corvane)
load(file.path(data_dir, "newsgroup.train.documents.rda"))
load(file.path(data_dir, "newsgroup.vocab.rda"))
docs <- newsgroup.train.documents
vocab <- newsgroup.vocab

i <- rep(seq_along(docs), vapply(docs, ncol, integer(1)))
j <- unlist(lapply(docs, function(d) d[1L, ])) + 1L
x <- as.double(unlist(lapply(docs, function(d) d[2L, ])))
make_dgc <- function() Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(length(docs), length(vocab)),
                                           dimnames = list(NULL, vocab))
dgc <- make_dgc()
forms <- list(list = docs, dgCMatrix = dgc, dgRMatrix = methods::as(dgc, "RsparseMatrix"),
              dgTMatrix = methods::as(dgc, "TsparseMatrix"))
if (requireNamespace("slam", quietly = TRUE)) {
  forms$simple_triplet_matrix <- slam::simple_triplet_matrix(i, j, x, nrow = length(docs),
                                                             ncol = length(vocab),
                                                             dimnames = list(NULL, vocab))
}

best_of <- function(f) min(vapply(seq_len(repeats), function(r) system.time(f())[["elapsed"]],
                                  numeric(1)))
yardstick <- best_of(make_dgc)
rows <- lapply(names(forms), function(name) {
  form <- forms[[name]]
  seconds <- best_of(function() corvane:::as_corpus(form, vocab = if (name == "list") vocab))
  data.frame(form = name, seconds = round(seconds, 3),
             ratio_to_sparseMatrix = round(seconds / yardstick, 2))
})
cat(sprintf("%d documents, %d non-zeros, %d terms; sparseMatrix() from triplets: %.3f s (best of %d)\n",
            length(docs), length(x), length(vocab), yardstick, repeats))
print(do.call(rbind, rows), row.names = FALSE)
