\name{bow_documents}
\alias{bow_documents}
\alias{tokenize_words}
\title{Bag-of-words documents from texts}
\description{
\code{tokenize_words} splits texts into lower-case word tokens;
\code{bow_documents} turns token vectors into the document matrices that
\code{\link{corvane_train}} and \code{\link{corvane_predict}} take.
}
\usage{
tokenize_words(texts, min_length = 2L, stopwords = character())
bow_documents(tokens, vocab = NULL)
}
\arguments{
  \item{texts}{a character vector, one text per document.}
  \item{min_length}{shortest token kept.}
  \item{stopwords}{tokens to drop.}
  \item{tokens}{a list of character vectors, one per document.}
  \item{vocab}{the vocabulary to index against; by default the sorted distinct
    tokens. Tokens outside a given vocabulary are dropped, so new documents can
    be aligned with a training vocabulary.}
}
\value{
\code{tokenize_words}: a list of character vectors.
\code{bow_documents}: a list with \code{documents} (2-row integer matrices:
term ids from 0 and counts) and \code{vocab}.
}
\examples{
bow_documents(tokenize_words(c("the cat sat", "the cat ran")))
}
