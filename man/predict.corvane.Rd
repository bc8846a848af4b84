\name{predict.corvane}
\alias{predict.corvane}
\title{Classify and code new documents}
\description{
Codes new documents with a trained model's dictionary and scores the codes with
its classifier.
}
\usage{
\method{predict}{corvane}(object, newdata, type = c("class", "scores", "codes"),
        vocab = NULL, stopwords = object$settings$stopwords,
        passes = prediction_setting(object, "predict_passes"),
        convergence = prediction_setting(object, "predict_convergence"),
        model_dir = tempdir(), scale = c("raw", "proportions"), sparse = FALSE, ...,
        cluster = NULL)
}
\arguments{
  \item{object}{a \code{"corvane"} model.}
  \item{newdata}{documents in any form \code{\link{corvane}} takes. Missing:
    with \code{type = "codes"}, the training documents' codes.}
  \item{type}{\code{"class"}: a factor with the model's levels;
    \code{"scores"}: a matrix of class scores, one column per class;
    \code{"codes"}: the K document codes of each document. Raw codes are not
    proportions: they are non-negative weights whose sum grows with the
    document's length (on 20 Newsgroups at \code{ntopics = 20}, median 42,
    range 4.4 to 218), and at the default \code{rho = 0.01} they are dense
    (19.98 of 20 topics above zero on average); a larger \code{rho} makes them
    sparser. \code{scale = "proportions"} divides each row by its sum.}
  \item{vocab}{the terms the ids of a list \code{newdata} stand for; without it
    the ids are taken to be the model's.}
  \item{stopwords}{words left out of texts; by default those of training.}
  \item{passes, convergence}{at most how many coding passes each document gets
    and the stop test (relative change of its objective, after at least three
    passes); by default the model's \code{predict_passes} and
    \code{predict_convergence} (see \code{\link{corvane}}: 100 and 1e-4). Models
    saved before these settings existed use \code{var_max_iter + 1} passes and
    the training stop test.}
  \item{model_dir}{directory under which the call's scratch directory is made
    and removed again; checked as in \code{\link{corvane}}. R's session
    directory is made again if something has removed it.}
  \item{scale}{codes as the model makes them (\code{"raw"}), or each row divided
    by its sum (\code{"proportions"}; a row of zeros stays zero).}
  \item{sparse}{return the codes as a sparse \code{Matrix} (needs the Matrix
    package).}
  \item{cluster}{a cluster from \code{parallel::makeCluster} or
    \code{mirai::make_cluster} (see \code{\link{corvane}}): the documents are
    split across its workers in contiguous chunks, each worker gets the model
    once, and the results come back in input order, the same as on one
    machine.}
  \item{...}{nothing: any further argument is an error (settings of
    training such as \code{var_max_iter} do not apply here; see \code{passes}).}
}
\details{
Terms are matched to the model's vocabulary by name, so new documents may hold
their terms in any order. Terms the model does not know are dropped, with a
message counting them and naming the documents left with no known term.
Documents are coded without supervision: their labels, if any, are never used.
Each starts from uniform codes. For a model trained without labels, the
default passes bring the codes of the training documents within about 17-20\%
(13-17\% with 100 passes) of their training codes (mean absolute difference over mean code; 20 Newsgroups),
where training's own number of passes left them about a third away. With labels
(the default use) that does not hold: training codes carry the labels' pull and
were 1.7 to 2.6 times larger than the prediction codes of the same documents
(56-73\% away on 20 Newsgroups), which is why \code{corvane()} retrains its
classifier on prediction codes (\code{classifier = "prediction"}).
The class is the one with the largest score (the first on ties).
A document left with no known term (empty, or of terms the model does not know
alone) has codes of 0, which say nothing of its class: its class and its
scores are \code{NA}, with one warning counting such documents;
\code{type = "codes"} keeps their codes of 0.
}
\value{A factor (\code{NA} for documents with no known term), or a matrix
with one row per document.}
\examples{
texts <- c("apples and pears", "pears and plums", "plums and apples",
           "engines and gears", "gears and wheels", "wheels and engines")
kind <- factor(c("fruit", "fruit", "fruit", "machine", "machine", "machine"))
set.seed(1)
model <- corvane(texts, kind, ntopics = 2, em_max_iter = 10,
                 stopwords = "and", verbose = FALSE)
new <- c("pears and apples", "wheels, gears and pistons")
predict(model, new, type = "codes")
predict(model, new, type = "scores")
predict(model, new)
}
