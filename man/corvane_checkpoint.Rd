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
\details{
Every part the training reads back is checked here: a file that lacks one, or
whose dictionary holds values that are not finite, is refused; word codes that
are not finite are refused when the training reads them. The checkpoint keeps a
fingerprint of every shard's documents, and a training resumed from it on other
documents (even of the same shape: the same counts, another numbering of the
terms) is refused. Checkpoints written before the fingerprint still resume,
with a warning that only the counts could be checked.

While it trains, \code{corvane(checkpoint = dir)} holds the lock file
\code{dir/checkpoint.lock} (the process id and host of the training), so that a
second training refuses the directory; it is removed however the training
ends, and a lock left by a process of this host that no longer runs is taken
over. A training resumed from a directory that another training holds is
refused too. Writing it also checks, before the first iteration, that the directory
takes files. A checkpoint that cannot be written removes what it wrote, so the
directory keeps the previous one whole.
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
