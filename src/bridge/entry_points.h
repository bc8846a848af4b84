// The native routines that R calls through .Call.
#ifndef CORVANE_BRIDGE_ENTRY_POINTS_H
#define CORVANE_BRIDGE_ENTRY_POINTS_H

#include <Rinternals.h>

#include "corpus/settings.h"

// The run settings in call order as parameters (corpus/settings.h):
// , SEXP ntopics_, SEXP class_num_, ..., SEXP svm_alg_type_
#define CORVANE_SETTING_PARAMETER(name, ...) , SEXP name##_
#define CORVANE_SETTING_PARAMETERS CORVANE_SETTINGS(CORVANE_SETTING_PARAMETER)

extern "C" {
SEXP corvaneTrain(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS, SEXP model_dir_);
// corvaneTrain from the V x K starting dictionary init_beta_ instead of the uniform one.
SEXP corvaneTrainFromDictionary(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                                SEXP model_dir_, SEXP init_beta_);
// corvaneTrainFromDictionary (uniform start when init_beta_ is NULL) that writes
// no file but the classifier's example files, prints each trace line as the
// iteration ends when verbose_ is TRUE (or, when verbose_ is a function, calls
// it with the iteration, the most iterations and the seconds so far) and returns
// list(model, trace, codes, iterations, word_topics, dictionary_failures,
// stop_change): the model list, the likelihood trace as a matrix of its lines'
// numbers, the D x K final document codes, the iterations run, per document the
// strongest topic (from 1) of each distinct word, the failed dictionary steps
// (iterations and minimiser statuses) and the stop test's last value.
// stop_window_ (integer): above 1 the loop stops on the windowed fall of
// model/stop_rule.h.
SEXP corvaneTrainRecord(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS, SEXP model_dir_,
                        SEXP init_beta_, SEXP verbose_, SEXP stop_window_);
SEXP corvaneTest(SEXP model_, SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                 SEXP model_dir_);
// corvaneTest's arguments; returns list(scores, codes, loss): the score matrix,
// the nd x K document codes that prediction computed and each document's Poisson
// term at its code.
SEXP corvaneTestCodes(SEXP model_, SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                      SEXP model_dir_);
// The settings of the named list settings_ checked as corvaneTest checks them
// and, for checks_ "wrapper", refused when NA or beyond single precision (the
// thin prediction wrapper's checks); returns NULL.
SEXP corvaneCheckSettings(SEXP settings_, SEXP checks_);
// Timing of the last training call: iterations, coding and dictionary seconds,
// coded word-document pairs times passes.
SEXP corvaneLastProfile();
// corvaneTrainRecord over shards held by R code: calls_ a list of the functions
// code, evaluate and word_topics (see remote_shards.h), shard_docs_ the documents
// of each shard, num_terms_ the vocabulary's size, labels_ every document's label
// in shard order; the settings, model_dir_, init_beta_, verbose_ and
// stop_window_ as there.
SEXP corvaneTrainShards(SEXP calls_, SEXP shard_docs_, SEXP num_terms_,
                        SEXP labels_ CORVANE_SETTING_PARAMETERS, SEXP model_dir_, SEXP init_beta_,
                        SEXP verbose_, SEXP checkpoint_, SEXP resume_, SEXP stop_window_);
// checkpoint_ (or NULL): list(every, save), save(state) called after every
// every-th iteration with the state a training resumes from; resume_ (or NULL):
// such a state, from which training goes on (the shards' word codes restored).
// A training shard kept in this process: its documents, labels (or NULL), the
// vocabulary's size and the settings; returns an external pointer. Its
// start codes are set as it opens.
SEXP corvaneShardOpen(SEXP documents_, SEXP labels_, SEXP num_terms_ CORVANE_SETTING_PARAMETERS);
// Codes the shard's documents against the K x V dictionary beta_, the classifier
// (eta_, eta_offset_, the shard's rows of mu_, C_) and each document's
// loss-augmented label (mu_ and lossaug_ NULL: the shard's own); returns
// list(objective, poisson, word_passes, theta K x D when keep_ is TRUE).
SEXP corvaneShardCode(SEXP shard_, SEXP beta_, SEXP eta_, SEXP eta_offset_, SEXP mu_, SEXP C_,
                      SEXP lossaug_, SEXP keep_);
// The shard's part of the classifier step: its examples from its codes, its
// share of a joint constraint, its duals, its loss-augmented labels, and its
// duals and labels for the driver.
SEXP corvaneShardClassifierStart(SEXP shard_);
SEXP corvaneShardClassifierSearch(SEXP shard_, SEXP w_, SEXP query_, SEXP live_);
SEXP corvaneShardClassifierFinish(SEXP shard_, SEXP records_, SEXP alphas_, SEXP k_, SEXP n_);
SEXP corvaneShardAugment(SEXP shard_, SEXP eta_, SEXP eta_offset_);
SEXP corvaneShardCoupling(SEXP shard_);
// Examples of prediction codes_ (n x K) and labels_ kept as one part of a
// classifier retrained on shards: list(part, sizes = c(n, k, F)); its share of
// a joint constraint as corvaneShardClassifierSearch gives a shard's.
SEXP corvaneClassifierPart(SEXP codes_, SEXP labels_);
SEXP corvaneClassifierPartSearch(SEXP part_, SEXP w_, SEXP query_, SEXP live_);
// The shard's Poisson term at beta_ and the gradient rows of its own terms:
// list(F, terms from 0, gradient K x terms).
SEXP corvaneShardEvaluate(SEXP shard_, SEXP beta_);
SEXP corvaneAddParts(SEXP a_, SEXP b_);
// list(entries, zeros, topics): the word codes' entries, those exactly zero and,
// when keep_ is TRUE, each document's strongest topic (from 0) per word.
SEXP corvaneShardWordTopics(SEXP shard_, SEXP keep_);
// The shard's word codes to the file path_, and back (a checkpoint's part).
SEXP corvaneShardSaveCodes(SEXP shard_, SEXP path_);
SEXP corvaneShardLoadCodes(SEXP shard_, SEXP path_);
// From now on SIGUSR2 stops this process's current native call as an interrupt
// would (a cluster worker's stop request; R no longer quits on it).
SEXP corvaneListenForStop();
// Nagle's algorithm off on this process's TCP sockets whose peer port (local
// port when local_ is TRUE) is port_; how many.
SEXP corvaneNoDelay(SEXP port_, SEXP local_);
// hold_ TRUE: SIGINT waits until FALSE lets it through (a driver's reads and
// writes to its workers go whole).
SEXP corvaneHoldInterrupts(SEXP hold_);
// Frees the shard now (its finalizer would later).
SEXP corvaneShardClose(SEXP shard_);
// The SVM core's classification (type 1) or regression (type 2) learner on a
// compressed-row sparse matrix: coefficients, training decision values, b.
SEXP corvaneSvmLearn(SEXP row_start_, SEXP feature_, SEXP value_, SEXP target_, SEXP type_,
                     SEXP kernel_, SEXP settings_);
// The classifier alone on an n x K matrix of codes and labels from 0: returns
// list(eta, offset, objective, iterations, constraints, seconds), eta class-major
// (K values per class) as in the model list.
SEXP corvaneClassifier(SEXP codes_, SEXP labels_, SEXP class_num_, SEXP initial_c_, SEXP delta_ell_,
                       SEXP epsilon_, SEXP svm_alg_type_);
// The same retraining on the prediction codes of shards that R code holds:
// calls has classifier_start, classifier_search and classifier_finish
// (remote_shards.h); shard_docs_ their sizes, labels_ every label.
SEXP corvaneClassifierShards(SEXP calls_, SEXP shard_docs_, SEXP labels_, SEXP class_num_,
                             SEXP ntopics_, SEXP initial_c_, SEXP delta_ell_, SEXP epsilon_,
                             SEXP svm_alg_type_);
// The same on parts_ in this process: external pointers of corvaneClassifierPart.
SEXP corvaneClassifierParts(SEXP parts_, SEXP labels_, SEXP class_num_, SEXP ntopics_,
                            SEXP initial_c_, SEXP delta_ell_, SEXP epsilon_, SEXP svm_alg_type_);
// The process-wide thread count: NULL reads it, a positive integer sets it and
// returns the previous count.
SEXP corvaneThreads(SEXP n_);
// The work (about one multiply-add per unit) below which a pass starts no
// further thread: NULL reads it, a number of at least 1 sets it and returns the
// previous value. Tests set 1 so that small inputs run on every thread.
SEXP corvaneThreadWork(SEXP units_);
// NULL unless x_ is a list of documents already in the form training takes (2-row
// integer matrices, ids from 0 increasing within each, counts from 1); else
// list(max_term, named, tokens): the largest id (-1 without any), whether any
// matrix has dimnames, and each document's token count.
SEXP corvaneCanonicalDocuments(SEXP x_);
// A string of 16 hexadecimal digits that hashes every document of x_ (2-row
// integer matrices): their number, and each one's length, ids and counts.
SEXP corvaneDocumentsFingerprint(SEXP x_);
}

#endif
