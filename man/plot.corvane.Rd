\name{plot.corvane}
\alias{plot.corvane}
\title{Plot a model's training trace or its topics' top terms}
\description{
Draws the objective of every training iteration, or bar charts of the most
probable terms of chosen topics, with base graphics.
}
\usage{
\method{plot}{corvane}(x, type = c("trace", "terms", "change"), topics = NULL, n = 10L,
     rank = c("distinctive", "probability"), ...)
}
\arguments{
  \item{x}{a \code{"corvane"} model.}
  \item{type}{\code{"trace"}: the objective per outer iteration;
    \code{"change"}: its relative change (log scale) with the stop threshold
    \code{em_convergence}; \code{"terms"}: for each topic, its top terms and their
    probabilities, titled with its three leading terms.}
  \item{topics}{topic numbers to draw (\code{type = "terms"}); by default the
    first four.}
  \item{n}{terms per topic.}
  \item{rank}{how the terms are chosen: \code{"distinctive"} (the ranking
    \code{print} and \code{\link{top_terms}} use by default) or
    \code{"probability"}.}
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
