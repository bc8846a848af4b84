\name{top_terms}
\alias{top_terms}
\title{Most probable terms of each topic}
\description{The \code{n} terms with the largest probability under each topic of a model.}
\usage{top_terms(model, vocab, n = 10L)}
\arguments{
  \item{model}{a model list returned by \code{\link{corvane_train}}.}
  \item{vocab}{the vocabulary the documents were indexed with.}
  \item{n}{number of terms per topic.}
}
\value{A character matrix with \code{n} rows and one column per topic.}
