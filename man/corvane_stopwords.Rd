\name{corvane_stopwords}
\alias{corvane_stopwords}
\title{A short English stop-word list}
\description{
The usual English function words (pronouns, articles, auxiliaries,
prepositions, their contractions) and a few words frequent in prose of every
kind, to pass as \code{stopwords} to \code{\link{corvane}} so that topics show
content words. Larger lists, and lists for other languages, come from packages
such as stopwords.
}
\usage{corvane_stopwords()}
\value{A character vector of lower-case words.}
\examples{
head(corvane_stopwords())
texts <- c("The apples and the pears", "pears and plums", "The engines and gears")
tokenize_words(texts, stopwords = corvane_stopwords())
}
