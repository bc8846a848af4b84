\name{corvane}
\alias{corvane}
\alias{print.corvane}
\alias{summary.corvane}
\alias{print.summary.corvane}
\alias{coef.corvane}
\alias{topics}
\alias{topics.corvane}
\alias{document_codes}
\alias{document_codes.corvane}
\title{Fit a supervised sparse topic-coding model}
\description{
Learns a topic dictionary, non-negative document codes and a multi-class linear
classifier on the codes from bag-of-words documents, and returns them as an
object of class \code{"corvane"} that keeps the vocabulary, the class levels,
the settings and the training record.
}
\usage{
corvane(x, y = NULL, ntopics = 20L, lambda = 0.1, rho = 0.01,
        supervised = !is.null(y), initial_c = 1, delta_ell = "auto",
        primal_svm = TRUE, svm_alg_type = 2L, var_max_iter = 20L,
        convergence = 1e-4, em_max_iter = 50L, em_convergence = 1e-3,
        em_window = 5L, init = c("random", "uniform"), vocab = NULL, stopwords = character(),
        verbose = interactive(), model_dir = tempdir(), nfolds = 1L,
        classifier = c("prediction", "training"), predict_passes = 50L,
        predict_convergence = 1e-4, classifier_epsilon = 0.1, tuned = NULL,
        keep_word_topics = FALSE, cluster = NULL, checkpoint = NULL,
        checkpoint_every = 10L, shards = "auto")

\method{print}{corvane}(x, n_topics = 3L, n_terms = 6L, ...)
\method{summary}{corvane}(object, ...)
\method{coef}{corvane}(object, type = c("dictionary", "classifier"), ...)
document_codes(object, ...)
topics(object, ...)
}
\arguments{
  \item{x}{the documents (or \code{\link{corvane_shards}}), in any of these forms:
    a list of 2-row integer matrices (term ids from 0 in row 1, counts in
    row 2, as \code{\link{bow_documents}} and the \pkg{lda} package make them;
    name the ids with \code{vocab});
    a \pkg{Matrix} sparse document-term matrix (\code{dgCMatrix},
    \code{dgRMatrix} or \code{dgTMatrix}, documents in rows, terms in
    \code{colnames}), which includes a \pkg{quanteda} \code{dfm};
    a \pkg{slam} \code{simple_triplet_matrix} or a \pkg{tm}
    \code{DocumentTermMatrix} (or \code{TermDocumentMatrix});
    a dense numeric matrix of counts;
    or a character vector of texts, split into words by
    \code{\link{tokenize_words}} (without the words in \code{stopwords}).
    Counts must be non-negative whole numbers. A term listed twice within one
    document has its counts added, as a document-term matrix holds it.
    For \code{print}, the model.}
  \item{y}{class labels, one per document: a factor (its levels are kept, also
    levels that no document has), a character vector or whole numbers (each
    distinct value a class, named by its value). \code{NULL} trains without
    labels.}
  \item{ntopics}{number of topics K.}
  \item{lambda}{weight of the document-code penalty and of the coupling between
    word codes and the document code.}
  \item{rho}{weight of the L1 penalty on word codes.}
  \item{supervised}{couple the classifier into every training iteration.}
  \item{initial_c}{regularisation constant C of the classifier (positive).}
  \item{delta_ell}{loss charged for a wrong label by the classifier.
    \code{"auto"} sets it to the mean number of tokens of the training
    documents (within 1 and 360; printed when \code{verbose}), because the
    codes, and with them the margins the classifier can reach, grow with the
    length of the documents: see \sQuote{Defaults}.}
  \item{primal_svm}{couple through loss-augmented labels (\code{TRUE}) or the
    dual variables (\code{FALSE}).}
  \item{svm_alg_type}{structural SVM learner of the classifier: 0, 2 or 3.}
  \item{var_max_iter}{iteration limit of coding one document and of dictionary
    learning.}
  \item{convergence}{relative-change threshold of coding one document.}
  \item{em_max_iter}{iteration limit of the training loop (at most
    \code{em_max_iter + 1} iterations run).}
  \item{em_convergence}{threshold of the stop test (see Details): training
    stops once the mean objective over \code{em_window} iterations falls by at
    most this much, relative to the window before; a negative value runs every
    iteration.}
  \item{em_window}{iterations each mean of the stop test covers; \code{1}
    compares two successive objectives, the test of
    \code{\link{corvane_train}}.}
  \item{init}{the starting dictionary: \code{"random"} (drawn with
    \code{runif}, so \code{set.seed()} makes training reproducible),
    \code{"uniform"}, or a non-negative matrix with one row per term and
    \code{ntopics} columns (see \code{\link{corvane_train}}); with shards also
    a \code{\link{corvane_checkpoint}} to resume from.}
  \item{vocab}{the terms that the ids of a list \code{x} stand for (id 0 is
    \code{vocab[1]}); for texts, the words to keep.}
  \item{stopwords}{words left out of texts.}
  \item{verbose}{report training as it goes. Outside an interactive session:
    one line per outer iteration as it ends ("iteration i of N", the objective,
    its relative change ("-" on the first line), the seconds so far and the most
    seconds left at the mean pace; with supervision also the classifier step's
    cutting-plane iterations, constraints, objective and seconds), the value of
    an automatic \code{delta_ell} first and a closing line last. In an
    interactive session a text progress bar (\code{utils::txtProgressBar}) with
    the same counts and times stands for the iteration lines.}
  \item{model_dir}{existing directory under which the call's scratch directory
    is made; it is removed before the call returns. Nothing is written into
    it: the trace, the codes and the word topics come back in memory, and the
    classifier is trained on the codes in memory.}
  \item{nfolds}{only enters the scratch directory's name (it has nothing to do
    with cross-validation: see \code{\link{corvane_cv}}).}
  \item{classifier}{what the classifier of the returned model is trained on.
    \code{"prediction"}: after training, the training documents are coded
    without labels, as \code{predict} codes new documents, and the classifier
    is retrained on those codes. \code{"training"}: the classifier of the last
    training iteration is kept; with supervision it was trained on codes
    shifted by the labels, which new documents never get. Without labels
    (\code{y = NULL}) there is no classifier to train.}
  \item{predict_passes, predict_convergence}{the coding passes and the stop
    test (relative change of a document's objective, after at least three
    passes) that \code{predict} uses by default and that code the training
    documents for \code{classifier = "prediction"} and for the training
    accuracy.}
  \item{classifier_epsilon}{the tolerance of the classifier retrained for
    \code{classifier = "prediction"}: how far a constraint may stay violated
    when its cutting-plane learner stops (the classifier step inside training
    keeps 0.1).}
  \item{keep_word_topics}{keep the topic of every distinct word of every training
    document in the object (\code{word_topics}).}
  \item{cluster}{a cluster from \code{parallel::makeCluster} (PSOCK workers on
    this or other hosts, or MPI through \pkg{snow}) or from
    \code{mirai::make_cluster} to train on, with \code{x} in any form (cut into
    \code{shards}) or given as \code{\link{corvane_shards}}: every worker keeps its group of shards
    (documents and word codes) for the whole training, and also their document
    codes, the classifier's duals and its per-document work: the driver (this
    process) holds the dictionary and the classifier, sends the classifier's
    weights to the workers once per cutting-plane iteration and solves its
    working set; the codes come to it once, after the loop, for the object's
    \code{codes}. The classifier retrained after the loop is trained where the
    shards are too. \code{svm_alg_type = 0} (the n-slack learner) needs every
    code in one process and is refused with a cluster.
    \code{NULL} trains the shards in this process. For a given list of shards
    the model is the same bits for any number of workers and threads, and with
    or without a cluster; one shard gives the model of the whole corpus. A worker
    that dies or fails ends the call with an error naming it and the iteration;
    the shards are closed on the workers that survive. An interrupt stops the
    workers' current work and leaves the cluster usable: workers on this host
    get a stop request at once (SIGUSR2, which in a worker that has run corvane
    no longer quits R), workers on other hosts stop when their current step
    ends. An R time limit that fires while a reply is being read can leave that
    worker out of step: a warning names it. Workers load \pkg{corvane} from this
    process's libraries first; a worker that runs another build of it (another
    version, or another install of the same version) is refused, both named.
    With shards the memory check and the stray-id warning below apply too, the
    part of the shards on a cluster checked on each worker as it opens them.
    A mirai cluster sends each call to whichever daemon is free, so each of its
    daemons is held by one long call that connects back to this process (a port
    of this host; set \code{options(corvane.driver_host = )} to the name under
    which remote daemons reach it) and serves the training's calls until it
    ends; a connection is accepted only with a random token the call carried.}
  \item{shards}{into how many contiguous shards documents given in any other form
    than \code{\link{corvane_shards}} are cut: \code{"auto"} cuts them only for a
    \code{cluster}, into one shard per \eqn{10^5} word-document pairs (rounded up;
    15 for the 11,269 training documents of 20 Newsgroups); a number cuts them
    into that many, with or without a cluster. The number depends on the corpus
    only, so the model is the same on any cluster and on the same shards in this
    process; with one shard it is the model of the whole corpus.}
  \item{checkpoint, checkpoint_every}{with shards: the directory into which a
    checkpoint is written every \code{checkpoint_every} iterations (the
    driver's state in \file{checkpoint.rds}, each shard's word codes in
    \file{shard-<i>-<iteration>.codes}, each file renamed into place, older
    shard files removed). Workers on other hosts must reach it under the same
    path. The training holds the directory's lock file while it runs (see
    \code{\link{corvane_checkpoint}}). Resume with \code{init = corvane_checkpoint(checkpoint)} and the same
    shards and settings (\code{em_max_iter} and \code{em_convergence} may
    change): the model is the one the uninterrupted training would give.}
  \item{tuned}{the result of \code{\link{corvane_cv}}: its best setting and
    its shared settings are used for every argument this call does not give.}
  \item{object}{a \code{"corvane"} model.}
  \item{n_topics, n_terms}{how many topics \code{print} shows, and how many of
    their top terms.}
  \item{type}{\code{"dictionary"}: the V x K topic dictionary, rows named by
    term; \code{"classifier"}: the K x L classifier weights, columns named by
    class.}
  \item{...}{unused.}
}
\details{
Every argument is checked in R before training starts; a wrong one fails with
an error of class \code{"corvane_error"} that names the argument as spelled
here, says what was expected and what was given, and for a bad document which
one it is. Real settings are held in single precision by the native code, so
values beyond its range are refused.

Training alternates sparse coding of every document, dictionary learning and,
with supervision, training the classifier, until the stop test passes (after at
least three iterations) or \code{em_max_iter + 1} iterations have run. The
test compares the mean objective of the last \code{em_window} iterations with
the mean of the \code{em_window} before: it passes once the mean falls by at
most \code{em_convergence} of its earlier value, or rises. With supervision
the objective includes the classifier's slack, which is re-solved every
iteration and moves the objective up and down by several per cent for ever: a
comparison of two successive objectives then rarely passes, or passes on one
lucky step, while the means settle. A training that reaches the cap while the
mean still falls by more than ten times \code{em_convergence} warns, saying by
how much; short of that, more iterations would change the model little. It can
be interrupted with Ctrl-C.

Before anything large is drawn or allocated, the memory training needs at the
least (the word codes, \code{8 K} bytes for every distinct word of every
document, and about 17 copies of the \code{V x K} dictionary) is compared with
what the process can get: the available physical memory, the address-space
limit (\code{ulimit -v}) and the cgroup's memory limit. A training that cannot
fit is refused with the estimate and what to change. A term id far beyond all
the others (a stray id makes every topic that many terms long) is named, in the
refusal or in a warning; so is a dictionary of \eqn{10^5} rows or more of which
at most a tenth are terms that occur in a document (empty columns of a matrix
make such rows too).

A dictionary step whose L-BFGS minimiser fails keeps the dictionary it started
from; training goes on, and one warning at the end names the iterations.

The model's terms are those of \code{vocab} (or the matrix's column names) up to
the last one that occurs in a document. Without names, terms are named by their
ids.
}
\section{Defaults}{
The defaults were chosen by held-out accuracy and time on three corpora: three
"authors" with disjoint favourite words in 90 texts of about 33 words padded
with shared filler words (every fifth text held out), Jane Austen's novels in
40-line passages with stop words removed (every fifth passage held out), and
20 Newsgroups (3,000 training documents, scored on the 7,505 test documents).
\itemize{
  \item \code{classifier = "prediction"}: with supervision, training codes carry
    the labels' pull and are several times larger than the codes prediction
    makes of the same texts (on the toy, 17.6 against 3.2 on average), so a
    classifier trained on them fails on every new text. Retrained on the codes
    prediction makes: the toy 0.71 to 1.00 training accuracy, 20 Newsgroups
    (\code{ntopics = 20}) 0.649 to 0.675 held out.
  \item \code{predict_passes = 50}, \code{predict_convergence = 1e-4}:
    prediction starts every document from uniform codes, while training codes
    are refined over all iterations. With training's own \code{var_max_iter + 1}
    passes the prediction codes of training documents were 34\% away from
    their training codes (800 documents of 20 Newsgroups, unsupervised), with
    50 passes 17-20\%, with 100 13-17\%, with 500 13\%; Austen went from 0.940
    to 0.995 held out. On 20 Newsgroups' 7,505 test documents (8 threads), 20
    passes lost 0.9 points at 20 topics and 50 passes stayed within 0.05 points
    of 100 at 20 and 100 topics in 15-20\% less time, and the classifier
    retrained on 50-pass codes stayed within 0.1 points of 100 on every
    benchmark corpus. At 50 passes a per-document stop at 1e-4 instead of 1e-6
    took 0.69 s instead of 0.73 s at 20 topics (0.710 against 0.711) and 1.9 s
    instead of 2.1 s at 100 (0.800 at both); 1e-3 lost 0.6 points at 100
    topics and 1.2 at 20. WarpLDA's \code{transform()} of the same
    documents took 4.2 and 10.3 s.
  \item \code{delta_ell = "auto"} (the mean number of tokens per document,
    within 1 and 360): the margins the classifier can reach grow with the
    codes, which grow with document length. On 20 Newsgroups (about 245 tokens
    per document) 1, 30, 100 and 360 gave 0.501, 0.603, 0.650 and 0.675; on
    the Austen passages 0.975, 0.986, 0.984 and 0.992; on the toy (33 tokens)
    up to 33 gave 1.00 on every seed, 100 failed on some seeds (0.72) and 360
    on most.
  \item \code{ntopics = 20}, \code{lambda = 0.1}, \code{rho = 0.01},
    \code{initial_c = 1}, primal coupling, learner type 2, \code{em_max_iter =
    50}: 20 topics beat 12 on the Austen passages (0.975 against 0.929 at
    \code{delta_ell = 1}); a larger \code{rho} (0.1) or a smaller C (0.1) cost
    20 Newsgroups 0.2-0.3, dual coupling was below primal, and the classifier's
    fit stops improving after about 15 iterations.
  \item \code{em_window = 5}, \code{em_convergence = 1e-3}: trained for 10 to 150
    iterations, 20 Newsgroups' held-out accuracy was flat after 10 iterations at
    \code{ntopics = 20} and fell at 50 and 100 (0.801 after 10, 0.766 after 150
    at 100 topics), while the held-out log-likelihood kept improving; the
    Austen passages gained one passage in 367 after 30. This rule stopped the
    toy after 13-18 iterations, the Austen passages after 43 (0.992 held out,
    0.986 at the cap before) and 20 Newsgroups after 37, 41 and 16 at 20, 50
    and 100 topics, every one within 0.3 points of its accuracy after 150
    iterations or above it; a window of 3 stopped the Austen passages too early
    (22 iterations, 0.8 points lower), one of 10 ran past 50 iterations.
}
\code{\link{corvane_cv}} compares settings on your own documents.
}
\section{Training time with supervision}{
With supervision the classifier is retrained on the document codes in every
outer iteration. Its 1-slack learner adds one joint constraint per
cutting-plane iteration and re-solves the dual over its working set of at most
a few hundred constraints; \code{corvane()} solves each of these quadratic
programs exactly with a dense active-set method over the working set's Gram
matrix (\code{\link{corvane_train}} keeps the SVM core's decomposition, which
on nearly dependent constraints advanced in very small steps). On 60
documents with 3 topics and 3 classes and \code{delta_ell = 360}, a training
takes under 0.1 s for every seed from 1 to 40 (0.6 to 19 s with the
decomposition); the three Austen novels of the README train in about 3.5 s on
4 threads (23.5 s before). What remains grows with the number of documents:
every cutting-plane iteration finds each document's most violated class, on
the package's threads (\code{\link{corvane_threads}}). On 20 Newsgroups (11,269
documents) the first classifier steps take a few thousand such iterations (up
to 9 s at \code{ntopics = 20} on 15 threads), the later ones a few hundred
(about 0.2 s); a whole supervised training at the defaults (which stops
after 37, 41 and 16 iterations) takes 26, 43 and 44 s at \code{ntopics} 20, 50
and 100 on 15 threads beside other work, of which the classifier 51, 26 and
12 \%.
The number of cutting-plane iterations grows with \code{delta_ell} and
\code{initial_c}: a very large \code{initial_c} (say \code{1e7}) makes a step
run for minutes. Unsupervised training trains the classifier once, after the
loop. Verbose training shows each classifier step's time, and the trace's
\code{classifier_seconds} column keeps it; \code{print()} names the solver.
}
\value{
\code{corvane} returns an object of class \code{"corvane"}, a list with
\item{model}{the native model list, exactly as \code{\link{corvane_predict}}
  takes it (see \code{\link{corvane_train}}).}
\item{vocab}{the terms, one per dictionary row.}
\item{levels}{the class levels (\code{NULL} without labels).}
\item{settings}{every setting used.}
\item{call}{the call.}
\item{trace}{a data frame with one row per outer iteration: \code{iteration},
  \code{objective}, \code{change} (its relative change), \code{loss} (the
  Poisson term), and with supervision \code{objective_less_svm} and
  \code{classifier_seconds} (the wall time of that iteration's classifier step).}
\item{iterations}{the number of outer iterations run.}
\item{converged, status}{whether the stop test was met; \code{status} is
  \code{"converged"}, \code{"iteration cap"} or \code{"objective not a number"}.}
\item{time}{training time in seconds.}
\item{codes}{the D x K document codes of the training documents after the
  last iteration (also \code{document_codes(model)}).}
\item{fit}{with labels, how the classifier fits the training documents as
  prediction codes them: \code{accuracy}, \code{majority} (the share of the
  largest class), \code{largest_predicted} (the share of the class predicted
  most often) and \code{largest_class} (its number).}
\item{majority}{with labels, the most frequent training class.}
\item{shards}{trained on shards: their number (\code{count}), their documents,
  the \code{workers} (0: this process) and the \code{traffic}: bytes the driver
  sent to and received from the workers for coding, for the dictionary step's
  evaluations and for everything else (doubles and integers of the payloads,
  8 and 4 bytes each).}
\item{word_topics}{only with \code{keep_word_topics = TRUE} (else
  \code{NULL}: it is most of the object's size): a list with one integer vector per
  training document (named
  like the documents): for each distinct word of the document, named by its
  term, the topic (from 1) of its largest word code after the last iteration;
  the lowest topic wins ties, so a word whose code is all zero gets topic 1.}

\code{summary} adds, per topic, the share of training documents whose code is
0 (below 1e-6), the mean code and the top terms, and shows the last rows of the
trace. \code{coef} returns the dictionary or the classifier weights.
\code{document_codes} returns the training documents' codes. \code{topics} is
its former name, deprecated: topicmodels has a \code{topics} generic of its
own that hides it when topicmodels is attached after corvane.
}
\seealso{\code{\link{predict.corvane}}, \code{\link{plot.corvane}},
  \code{\link{top_terms}}, \code{\link{corvane_shards}}.}
\examples{
texts <- c("apples and pears", "pears and plums", "plums and apples",
           "engines and gears", "gears and wheels", "wheels and engines")
kind <- factor(c("fruit", "fruit", "fruit", "machine", "machine", "machine"))
set.seed(1)
model <- corvane(texts, kind, ntopics = 2, em_max_iter = 10,
                 stopwords = "and", verbose = FALSE)
model
summary(model)
coef(model)
document_codes(model)
}
