# Writes the 20 Newsgroups training and test documents in the text format the C++
# core reads (one document a line: "<words> <label> <id>:<count> ..."), for the C++
# benchmarks of bench/.
#
#   Rscript bench/write_newsgroups_corpus.R [out_dir]
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else tempdir()
data_dir <- Sys.getenv("CORVANE_BENCH_DATA", "../shared/data")
write_corpus <- function(documents, labels, path) {
  lines <- vapply(seq_along(documents), function(i) {
    d <- documents[[i]]
    paste(ncol(d), labels[[i]] - 1L, paste0(d[1L, ], ":", d[2L, ], collapse = " "))
  }, "")
  writeLines(lines, path)
}
for (part in c("train", "test")) {
  load(file.path(data_dir, sprintf("newsgroup.%s.documents.rda", part)))
  load(file.path(data_dir, sprintf("newsgroup.%s.labels.rda", part)))
  write_corpus(get(sprintf("newsgroup.%s.documents", part)),
               get(sprintf("newsgroup.%s.labels", part)),
               file.path(out_dir, sprintf("newsgroups.%s.txt", part)))
}
cat("written to", out_dir, "\n")
