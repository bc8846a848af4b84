\name{corvane_evaluate}
\alias{corvane_evaluate}
\alias{print.corvane_evaluation}
\title{Evaluate a model on labelled documents}
\description{
Predicts the class of labelled documents and returns the accuracy, the
precision and recall of every class, the confusion table and the majority
baseline, in one object with a print method.
}
\usage{
corvane_evaluate(object, newdata, y, ...)
\method{print}{corvane_evaluation}(x, digits = 3L, ...)
}
\arguments{
  \item{object}{a \code{"corvane"} model trained with labels.}
  \item{newdata}{the documents, in any form \code{\link{predict.corvane}} takes.}
  \item{y}{their true classes, one per document (factor, character or numbers
    naming the model's classes).}
  \item{...}{passed to \code{\link{predict.corvane}} (for example \code{vocab}
    or \code{passes}).}
  \item{x}{a \code{"corvane_evaluation"}.}
  \item{digits}{decimals shown.}
}
\value{
A list of class \code{"corvane_evaluation"} with
\item{accuracy}{the share of documents given their true class.}
\item{by_class}{a data frame with one row per class: \code{class},
  \code{precision} (share of the documents predicted as the class that have
  it; \code{NA} when none is), \code{recall} (share of the class's documents
  predicted as it), \code{f1} and \code{documents} (how many have the class).
  Labels the model does not know come last, with recall 0.}
\item{confusion}{the table of true (rows) against predicted (columns) classes.}
\item{documents}{the number of documents.}
\item{majority}{the baseline that always predicts the class most frequent in
  the training documents: its \code{class} and its \code{accuracy} here.}
}
\seealso{\code{\link{corvane_cv}} for choosing settings by cross-validation.}
\examples{
texts <- c("apples and pears", "pears and plums", "plums and apples",
           "engines and gears", "gears and wheels", "wheels and engines")
kind <- factor(c("fruit", "fruit", "fruit", "machine", "machine", "machine"))
set.seed(1)
model <- corvane(texts, kind, ntopics = 2, em_max_iter = 10,
                 stopwords = "and", verbose = FALSE)
corvane_evaluate(model, c("pears and apples", "wheels and gears"),
                 c("fruit", "machine"))
}
