\name{corvane_predict}
\alias{corvane_predict}
\title{Score documents against every class of a trained model}
\description{
Codes each document with the model's dictionary and classifier fixed and
returns its class scores.
}
\usage{
corvane_predict(model, documents, labels = NULL,
                ntopics = model_size(model, "K"),
                class_num = model_size(model, "L"), initial_c = 1,
                lambda = 0.1, rho = 0.01, nfolds = 1L, delta_ell = 360,
                supervised = FALSE, primal_svm = TRUE, var_max_iter = 20L,
                convergence = 1e-4, em_max_iter = 50L, em_convergence = 1e-4,
                svm_alg_type = 2L, model_dir = tempdir())
}
\arguments{
  \item{model}{a model list returned by \code{\link{corvane_train}}; NaN, NA
    or infinite classifier weights or constants are refused.}
  \item{documents}{documents in the same format as for training; term ids
    beyond the model's vocabulary count as its last term.}
  \item{labels}{labels of the documents or \code{NULL}; they matter only for
    supervised coding with the dual coupling.}
  \item{ntopics, initial_c, nfolds}{only enter the scratch directory's name.}
  \item{class_num}{number of score columns; at most the model's classes.}
  \item{lambda, rho, delta_ell, em_max_iter, em_convergence, svm_alg_type}{
    checked like in training; the model's own values are used.}
  \item{supervised, primal_svm, var_max_iter, convergence}{steer the coding of
    each document, as in training.}
  \item{model_dir}{directory under which the call's scratch directory is made;
    R's session directory (\code{tempdir()}) is made again if something has
    removed it.}
}
\details{
Settings are converted as by \code{\link{corvane_train}}. An NA or NaN setting,
and a finite number too large for single precision, are refused with the
argument's name; a setting of the wrong type first gets the native routine's
own message.
}
\value{A numeric matrix with one row per document and \code{class_num} columns.}
\examples{
docs <- bow_documents(tokenize_words(c("apples and pears", "pears and plums",
                                       "engines and gears", "gears and wheels")))
model <- corvane_train(docs$documents, labels = c(0, 0, 1, 1), ntopics = 2,
                       em_max_iter = 3)
corvane_predict(model, docs$documents)
}
