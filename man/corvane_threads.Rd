\name{corvane_threads}
\alias{corvane_threads}
\title{Number of threads of the native core}
\description{Gets or sets how many threads code documents (in training and
  prediction), sum the dictionary gradient and search the classifier's most
  violated constraints. Every result is bit for bit
  the same for any number of threads; only the time changes.}
\usage{corvane_threads(n = NULL)}
\arguments{
  \item{n}{a positive whole number of threads, or \code{NULL} to leave the
    setting as it is.}
}
\details{The setting is process-wide. When the package loads it is set to
  the number of cores \code{\link[parallel]{detectCores}} reports, capped by
  the environment variable \env{OMP_THREAD_LIMIT} and by the option
  \code{corvane.threads} when they are set (set the option before the package
  is loaded, or call \code{corvane_threads()}), and at most 2 under
  \command{R CMD check}'s core limit.

  In the classifier step (learner types 2 and 3) the per-example searches and
  the joint constraint's sum run on the threads; its re-solves, the n-slack
  learner (type 0), the
  dictionary's L-BFGS update and all file output run on one thread. Interrupts are honoured from R's own thread: a long call
  still stops within about a second.}
\value{Without \code{n}, the current number of threads. With \code{n}, the
  previous number, invisibly, so that \code{old <- corvane_threads(2)} can be
  undone with \code{corvane_threads(old)}.}
\examples{
old <- corvane_threads(2)
corvane_threads()
corvane_threads(old)
}
