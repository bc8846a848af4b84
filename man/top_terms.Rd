\name{top_terms}
\alias{top_terms}
\title{Most probable terms of each topic}
\description{The \code{n} top terms of each topic of a model.}
\usage{top_terms(model, vocab = NULL, n = 10L, type = c("distinctive", "probability"))}
\arguments{
  \item{model}{a \code{"corvane"} model, or a model list returned by
    \code{\link{corvane_train}}.}
  \item{vocab}{the vocabulary the documents were indexed with; a
    \code{"corvane"} model brings its own.}
  \item{n}{number of terms per topic.}
  \item{type}{rank terms by their probability under the topic, or by
    \eqn{p \log(p / \bar p)}{p log(p / mean p)}, which favours terms more probable under the
    topic than on average over all topics.}
}
\value{A character matrix with \code{n} rows and one column per topic.}
\examples{
texts <- c("apples and pears", "pears and plums", "engines and gears",
           "gears and wheels")
set.seed(1)
model <- corvane(texts, ntopics = 2, em_max_iter = 10, verbose = FALSE)
top_terms(model, n = 3)
}
