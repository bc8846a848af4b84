\name{corvane_checkpoint}
\alias{corvane_checkpoint}
\alias{print.corvane_checkpoint}
\title{Resume a training on shards from its checkpoint}
\description{
Reads the checkpoint that \code{\link{corvane}} wrote with \code{checkpoint =};
pass it as \code{init} to go on from there with the same shards.
}
\usage{
corvane_checkpoint(dir)
}
\arguments{
  \item{dir}{the checkpoint directory.}
}
\value{An object of class \code{"corvane_checkpoint"}.}
\seealso{\code{\link{corvane}}, \code{\link{corvane_shards}}.}
\examples{
docs <- list(rbind(c(0L, 2L), c(3L, 1L)), rbind(c(1L, 2L), c(1L, 4L)),
             rbind(c(0L, 1L), c(2L, 2L)), rbind(c(1L, 2L), c(2L, 1L)))
shards <- corvane_shards(list(docs[1:2], docs[3:4]))
dir <- tempfile("checkpoint")
dir.create(dir)
set.seed(1)
first <- suppressWarnings(corvane(shards, ntopics = 2, em_max_iter = 2,
                                  em_convergence = -1, verbose = FALSE,
                                  checkpoint = dir, checkpoint_every = 3))
resumed <- suppressWarnings(corvane(shards, ntopics = 2, em_max_iter = 5,
                                    em_convergence = -1, verbose = FALSE,
                                    init = corvane_checkpoint(dir)))
unlink(dir, recursive = TRUE)
}
