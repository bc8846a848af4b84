\name{logLik.corvane}
\alias{logLik.corvane}
\alias{corvane_perplexity}
\title{How well a model explains new documents}
\description{
The Poisson log-likelihood of the word counts of new documents at the codes
prediction gives them, and the per-token perplexity: a measure of fit for
choosing the number of topics on held-out documents.
}
\usage{
\method{logLik}{corvane}(object, newdata, vocab = NULL,
       stopwords = object$settings$stopwords, ...)
corvane_perplexity(object, newdata, ...)
}
\arguments{
  \item{object}{a \code{"corvane"} model.}
  \item{newdata}{documents in any form \code{\link{predict.corvane}} takes.}
  \item{vocab, stopwords}{as for \code{\link{predict.corvane}}.}
  \item{...}{passed on to \code{logLik} by \code{corvane_perplexity}.}
}
\details{
Every document is coded as \code{\link{predict.corvane}} codes it (without
labels, with the model's prediction passes). The model explains a count
\eqn{c} of a word by a Poisson rate \eqn{r = \epsilon + \sum_k s_k \beta_{wk}}
over the word's codes \eqn{s}, so the log-likelihood is
\eqn{\sum (c \log r - r - \log c!)} over the documents' distinct words.
Terms the model does not know are dropped first (with a message) and do not
count. The codes are fitted to the documents themselves, so compare models by
this measure on documents none of them was trained on. The perplexity is
\eqn{\exp(-\ell / N)} for \eqn{N} tokens: lower is better.
}
\value{
\code{logLik}: an object of class \code{"logLik"} with attributes \code{df}
(the dictionary's free values, \eqn{K (V - 1)}) and \code{nobs} (the tokens
counted). \code{corvane_perplexity}: a number.
}
\examples{
texts <- c("apples and pears", "pears and plums", "plums and apples",
           "engines and gears", "gears and wheels", "wheels and engines")
set.seed(1)
one <- corvane(texts, ntopics = 1, em_max_iter = 10, stopwords = "and", verbose = FALSE)
two <- corvane(texts, ntopics = 2, em_max_iter = 10, stopwords = "and", verbose = FALSE)
new <- c("pears and apples", "gears and engines")
c(one = corvane_perplexity(one, new), two = corvane_perplexity(two, new))
}
