\name{corvane_shards}
\alias{corvane_shards}
\alias{print.corvane_shards}
\alias{corvane_write_corpus}
\title{Documents in shards, for training on a cluster}
\description{
A corpus given in parts that share one numbering of the terms: lists of
documents in memory (sent once to the workers that keep them), or files of the
corpus text format that every worker reads itself, so that the documents never
pass through the driver. \code{\link{corvane}} trains on them in this process
or on a cluster (\code{cluster =}). \code{corvane_write_corpus} writes such a
file.
}
\usage{
corvane_shards(x = NULL, files = NULL, vocab = NULL)
corvane_write_corpus(documents, file, labels = NULL)
}
\arguments{
  \item{x}{a list of shards, each a list of 2-row matrices (term ids from 0 in
    row 1, counts in row 2) as \code{\link{corvane}} takes them.}
  \item{files}{paths of corpus text files, one per shard, as the workers see
    them.}
  \item{vocab}{the terms the ids stand for (optional): distinct strings, at
    least one per id; with \code{files}, their ids are checked once the
    files are read.}
  \item{documents}{a list of 2-row matrices (texts and document-term
    matrices are refused: the file holds term ids only).}
  \item{file}{the path of the file to write, or a connection.}
  \item{labels}{one class id (from 0) per document; \code{NULL} writes 0.}
}
\details{
The corpus text format holds a document per line: its number of distinct
words, its label (from 0), then \code{<term id>:<count>} pairs, all whole
numbers; a fraction, a NUL byte or any other malformed line is refused, naming
the file and the document. Labels read
from files are the training labels unless every one is 0. The documents of
shard \code{i} follow those of shards \code{1..i-1}: codes, labels and
predictions are in that order. The model depends on the list of shards (how
the corpus is cut), not on how many workers hold them.
}
\value{An object of class \code{"corvane_shards"}; \code{corvane_write_corpus}
  returns \code{file}, invisibly.}
\seealso{\code{\link{corvane}}, \code{\link{corvane_checkpoint}}.}
\examples{
docs <- list(rbind(c(0L, 2L), c(3L, 1L)), rbind(c(1L, 2L), c(1L, 4L)),
             rbind(c(0L, 1L), c(2L, 2L)), rbind(c(1L, 2L), c(2L, 1L)))
shards <- corvane_shards(list(docs[1:2], docs[3:4]))
shards
set.seed(1)
model <- corvane(shards, ntopics = 2, em_max_iter = 3, verbose = FALSE)
\donttest{
cl <- parallel::makePSOCKcluster(2)
set.seed(1)
on_cluster <- corvane(shards, ntopics = 2, em_max_iter = 3, verbose = FALSE,
                      cluster = cl)
identical(coef(on_cluster), coef(model))
parallel::stopCluster(cl)
}
}
