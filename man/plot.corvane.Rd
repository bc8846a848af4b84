\name{plot.corvane}
\alias{plot.corvane}
\title{Plot a model's training trace or its topics' top terms}
\description{
Draws the objective of every training iteration, or bar charts of the most
probable terms of chosen topics, with base graphics.
}
\usage{
\method{plot}{corvane}(x, type = c("trace", "terms"),
     topics = seq_len(min(4L, x$model[[2L]][1L])), n = 10L, ...)
}
\arguments{
  \item{x}{a \code{"corvane"} model.}
  \item{type}{\code{"trace"} or \code{"terms"}.}
  \item{topics}{topic numbers to draw (\code{type = "terms"}).}
  \item{n}{terms per topic.}
  \item{...}{passed to \code{plot} or \code{barplot}.}
}
\value{\code{x}, invisibly.}
\examples{
texts <- c("apples and pears", "pears and plums", "engines and gears",
           "gears and wheels")
set.seed(1)
model <- corvane(texts, ntopics = 2, em_max_iter = 10, verbose = FALSE)
plot(model)
plot(model, type = "terms", topics = 1:2, n = 3)
}
