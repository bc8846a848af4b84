\name{tidy.corvane}
\alias{tidy.corvane}
\alias{augment.corvane}
\alias{glance.corvane}
\title{Tidy data frames of a corvane model}
\description{
Methods for the \code{tidy()}, \code{augment()} and \code{glance()} generics of
the generics package (re-exported by broom and used by tidytext), registered
when generics is loaded.
}
\usage{
\method{tidy}{corvane}(x, matrix = c("beta", "gamma", "eta"), ...)
\method{augment}{corvane}(x, newdata, ...)
\method{glance}{corvane}(x, ...)
}
\arguments{
  \item{x}{a \code{"corvane"} model.}
  \item{matrix}{\code{"beta"}: one row per topic and term with the term's
    probability under the topic (\code{topic}, \code{term}, \code{beta}), as
    tidytext tidies topic models; \code{"gamma"}: one row per training document
    and topic with its code (\code{document}, \code{topic}, \code{gamma}; codes
    are not proportions, see \code{\link{corvane}}); \code{"eta"}: one row per
    topic and class with the classifier weight (\code{topic}, \code{class},
    \code{weight}).}
  \item{newdata}{documents, in any form \code{\link{predict.corvane}} takes.}
  \item{...}{passed to \code{\link{predict.corvane}} by \code{augment}.}
}
\value{
\code{tidy}: a data frame as described for \code{matrix}. \code{augment}: one row
per document of \code{newdata} with \code{document}, the predicted class
\code{.pred_class} and one \code{.score_<class>} column per class (without
classes: the codes). \code{glance}: one row with \code{ntopics}, \code{terms},
\code{documents}, \code{classes}, \code{iterations}, \code{converged}, the last
\code{objective}, \code{training_accuracy} (the training documents as
prediction codes them), \code{majority_share} and \code{seconds}.
}
\examples{
if (requireNamespace("generics", quietly = TRUE)) {
  texts <- c("apples and pears", "pears and plums", "plums and apples",
             "engines and gears", "gears and wheels", "wheels and engines")
  kind <- factor(c("fruit", "fruit", "fruit", "machine", "machine", "machine"))
  set.seed(1)
  model <- corvane(texts, kind, ntopics = 2, em_max_iter = 10,
                   stopwords = "and", verbose = FALSE)
  head(generics::tidy(model))
  generics::augment(model, newdata = c("pears and apples", "gears"))
  generics::glance(model)
}
}
