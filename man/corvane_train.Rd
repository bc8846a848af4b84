\name{corvane_train}
\alias{corvane_train}
\title{Train a sparse topic-coding model}
\description{
Learns a topic dictionary, non-negative word and document codes and a
multi-class linear classifier from bag-of-words documents.
}
\usage{
corvane_train(documents, labels = NULL, ntopics = 20L,
              class_num = default_class_num(labels), initial_c = 1,
              lambda = 0.1, rho = 0.01, nfolds = 1L, delta_ell = 360,
              supervised = FALSE, primal_svm = TRUE, var_max_iter = 20L,
              convergence = 1e-4, em_max_iter = 50L, em_convergence = 1e-4,
              svm_alg_type = 2L, model_dir = tempdir(),
              init = c("random", "uniform"))
}
\arguments{
  \item{documents}{a list of 2-row integer matrices: term ids (from 0) in
    row 1, their counts in row 2 (see \code{\link{bow_documents}}); at least
    one document, and at least one word among them. An empty document is a
    2 x 0 matrix; a document of zero counts only is refused, as is one of more
    than 2147483647 tokens.}
  \item{labels}{class labels from 0, one per document (integer or factor), or
    \code{NULL} for unlabelled documents (all get class 0).}
  \item{ntopics}{number of topics K.}
  \item{class_num}{number of classes; by default one more than the largest label.}
  \item{initial_c}{regularisation constant C of the classifier.}
  \item{lambda}{weight of the document-code penalty; also the weight of the
    coupling between word codes and document code.}
  \item{rho}{weight of the L1 penalty on word codes.}
  \item{nfolds}{number of folds; only enters the scratch directory's name.}
  \item{delta_ell}{loss charged for a wrong label by the classifier.}
  \item{supervised}{train the classifier inside every iteration and couple it
    into coding; needs \code{labels}.}
  \item{primal_svm}{couple through loss-augmented labels (\code{TRUE}) or the
    dual variables (\code{FALSE}).}
  \item{var_max_iter}{iteration limit of coding one document and of
    dictionary learning.}
  \item{convergence}{relative-change threshold of coding one document.}
  \item{em_max_iter}{iteration limit of the training loop (at most
    \code{em_max_iter + 1} iterations run).}
  \item{em_convergence}{relative-change threshold of the training objective.}
  \item{svm_alg_type}{structural SVM learner of the classifier: 0, 2 or 3.}
  \item{model_dir}{directory under which the call's scratch directory is made;
    it is removed before the call returns. R's session directory
    (\code{tempdir()}) is made again if something has removed it.}
  \item{init}{the starting topic dictionary: \code{"random"} (topics drawn
    with \code{runif} and renormalised, so \code{set.seed()} makes training
    reproducible), \code{"uniform"} (every topic uniform; training is then
    deterministic and draws no random numbers), or a non-negative numeric
    matrix with one row per term (one more than the largest term id) and
    \code{ntopics} columns, each column renormalised to sum to 1.}
}
\value{
The model list: a list of six unnamed elements: the nine real constants
(\code{delta_ell}, \code{lambda}, \code{rho}, \code{gamma}, \code{C},
\code{doc_loss}, \code{eta_offset}, \code{rate_epsilon},
\code{svm_objective}), the four sizes (K, L, V, D), the V by K topic
dictionary, the D x L dual variables, the K x L classifier weights, and the
path of the (removed) scratch directory.
}
\details{
Whole numbers given as doubles, and logicals given as 0 or 1, are converted to
the types the native routine expects; anything else is passed on unchanged, so
a wrong argument fails with the native routine's message naming it (a whole
number beyond the integers is no integer). An NA or NaN setting, and a finite
number too large for single precision (above about 3.4e38 in size), are refused
with the argument's name, as are \code{ntopics}, \code{class_num} or
\code{initial_c} below 1, 1 and above 0 and a learner other than 0, 2 or 3.
Training can be interrupted with Ctrl-C; it stops cleanly at its next check.

From the uniform start the topics separate only gradually, and the stop test on
\code{em_convergence} may end training before they do; use a smaller
\code{em_convergence} (or the random start) in that case.
}
\section{Training time with supervision}{
With supervision the classifier is retrained on the document codes in every
outer iteration, and its time can vary from a tenth of a second to many seconds
between runs that differ only in the random start. The time goes into the
classifier's quadratic programs, which get harder as the codes grow; with
supervision the codes grow with \code{delta_ell} (the loss charged for a wrong
class) and with \code{initial_c}. With few topics the classifier's constraints
are nearly linearly dependent and its solver advances in very small steps. On
60 documents with 3 topics and 3 classes, \code{delta_ell = 360} took up to
9 s, while \code{delta_ell = 1} or \code{10} never took more than 0.6 s;
\code{initial_c = 100} with \code{delta_ell = 360} did not finish in 200 s.
If training is slow, lower \code{delta_ell} (1 to 10 is a good place to start)
and keep \code{initial_c} near 1, or train with \code{\link{corvane}}, which
solves the same quadratic programs exactly with a dense method (under 0.1 s for
every seed of that problem). Unsupervised training trains the classifier once,
after the loop. \code{\link{corvane}} reports each classifier step's time.
}
\examples{
docs <- bow_documents(tokenize_words(c("apples and pears", "pears and plums",
                                       "engines and gears", "gears and wheels")))
model <- corvane_train(docs$documents, ntopics = 2, em_max_iter = 3)
dim(model[[3]])
}
