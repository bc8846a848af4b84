\name{corvane_cv}
\alias{corvane_cv}
\alias{print.corvane_cv}
\title{Choose settings by stratified cross-validation}
\description{
Trains \code{\link{corvane}} on all but one of \code{folds} stratified folds of
the documents for every setting of a grid, scores the fold left out, and
returns the mean and spread of the held-out accuracy per setting with the best
one marked. \code{corvane(x, y, tuned = cv)} then trains with the best setting.
}
\usage{
corvane_cv(x, y, grid = data.frame(delta_ell = c(0.3, 1, 3)), folds = 5L,
           repeats = 1L, vocab = NULL, stopwords = character(),
           verbose = interactive(), ...)
\method{print}{corvane_cv}(x, digits = 3L, ...)
}
\arguments{
  \item{x, y}{the documents and their classes, as \code{\link{corvane}} takes
    them.}
  \item{grid}{the settings to compare: a data frame with one row per setting
    and one column per argument of \code{\link{corvane}} (\code{ntopics},
    \code{lambda}, \code{rho}, \code{initial_c}, \code{delta_ell},
    \code{supervised}, \code{primal_svm}, \code{svm_alg_type},
    \code{var_max_iter}, \code{convergence}, \code{em_max_iter},
    \code{em_convergence}, \code{init}, \code{classifier},
    \code{predict_passes}, \code{predict_convergence},
    \code{classifier_epsilon}), or a named list of values whose combinations
    (\code{expand.grid}) are the settings.}
  \item{folds}{number of folds (at least 2).}
  \item{repeats}{how many times the folds are drawn anew.}
  \item{vocab, stopwords}{as for \code{\link{corvane}}.}
  \item{verbose}{report progress: a progress bar in an interactive session,
    else a message per training.}
  \item{...}{settings of \code{\link{corvane}} that all trainings share (for
    example \code{ntopics}); a setting may not be both here and in
    \code{grid}.}
  \item{digits}{significant digits shown.}
}
\details{
Every class is dealt out over the folds in a random order, so each fold holds
its share of every class and every document is held out exactly once per
repeat. The folds and the random starts of the trainings come from R's
generator: \code{set.seed()} before the call makes it reproducible. The
trainings use the package's threads (\code{\link{corvane_threads}}) one after
another. Warnings of the trainings are gathered into one warning at the end.

The \code{nfolds} argument of \code{\link{corvane}} has nothing to do with
this: it only enters the name of the training's scratch directory.
}
\value{
A data frame of class \code{"corvane_cv"}: the grid's columns, then
\code{accuracy} (mean held-out accuracy over all folds and repeats), \code{sd}
(its standard deviation over them), \code{seconds} (mean seconds of one
training and its prediction) and \code{best} (\code{TRUE} for the first setting
of highest accuracy). The folds, repeats and shared settings are kept as
attributes.
}
\seealso{\code{\link{corvane_evaluate}}.}
\examples{
\donttest{
texts <- c("apples and pears", "pears and plums", "plums and apples",
           "apples and plums", "engines and gears", "gears and wheels",
           "wheels and engines", "gears and engines")
kind <- factor(rep(c("fruit", "machine"), each = 4))
set.seed(1)
cv <- corvane_cv(texts, kind, grid = list(delta_ell = c(1, 10)), folds = 2,
                 ntopics = 2, em_max_iter = 5, stopwords = "and", verbose = FALSE)
cv
model <- corvane(texts, kind, tuned = cv, stopwords = "and", verbose = FALSE)
}
}
