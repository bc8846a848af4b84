// The native routines that R calls through .Call.
#ifndef CORVANE_BRIDGE_ENTRY_POINTS_H
#define CORVANE_BRIDGE_ENTRY_POINTS_H

#include <Rinternals.h>

extern "C" {
SEXP corvaneTrain(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_, SEXP initial_c_,
                  SEXP lambda_, SEXP rho_, SEXP nfolds_, SEXP delta_ell_, SEXP supervised_,
                  SEXP primal_svm_, SEXP var_max_iter_, SEXP convergence_, SEXP em_max_iter_,
                  SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_);
// corvaneTrain from the V x K starting dictionary init_beta_ instead of the uniform one.
SEXP corvaneTrainFromDictionary(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                                SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_,
                                SEXP delta_ell_, SEXP supervised_, SEXP primal_svm_,
                                SEXP var_max_iter_, SEXP convergence_, SEXP em_max_iter_,
                                SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_,
                                SEXP init_beta_);
// corvaneTrainFromDictionary (uniform start when init_beta_ is NULL) that writes
// no file but the classifier's example files, prints each trace line as the
// iteration ends when verbose_ is TRUE (or, when verbose_ is a function, calls
// it with the iteration, the most iterations and the seconds so far) and returns
// list(model, trace, codes, iterations, word_topics): the model list, the
// likelihood trace as a matrix of its lines' numbers, the D x K final document
// codes, the iterations run and, per document, the strongest topic (from 1) of
// each distinct word.
SEXP corvaneTrainRecord(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                        SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_, SEXP delta_ell_,
                        SEXP supervised_, SEXP primal_svm_, SEXP var_max_iter_, SEXP convergence_,
                        SEXP em_max_iter_, SEXP em_convergence_, SEXP svm_alg_type_,
                        SEXP model_dir_, SEXP init_beta_, SEXP verbose_);
SEXP corvaneTest(SEXP model_, SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                 SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_, SEXP delta_ell_,
                 SEXP supervised_, SEXP primal_svm_, SEXP var_max_iter_, SEXP convergence_,
                 SEXP em_max_iter_, SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_);
// corvaneTest's arguments; returns list(scores, codes, loss): the score matrix,
// the nd x K document codes that prediction computed and each document's Poisson
// term at its code.
SEXP corvaneTestCodes(SEXP model_, SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                      SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_, SEXP delta_ell_,
                      SEXP supervised_, SEXP primal_svm_, SEXP var_max_iter_, SEXP convergence_,
                      SEXP em_max_iter_, SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_);
// Timing of the last training call: iterations, coding and dictionary seconds,
// coded word-document pairs times passes.
SEXP corvaneLastProfile();
// The SVM core's classification (type 1) or regression (type 2) learner on a
// compressed-row sparse matrix: coefficients, training decision values, b.
SEXP corvaneSvmLearn(SEXP row_start_, SEXP feature_, SEXP value_, SEXP target_, SEXP type_,
                     SEXP kernel_, SEXP settings_);
// The classifier alone on an n x K matrix of codes and labels from 0: returns
// list(eta, offset, objective, iterations, constraints, seconds), eta class-major
// (K values per class) as in the model list.
SEXP corvaneClassifier(SEXP codes_, SEXP labels_, SEXP class_num_, SEXP initial_c_, SEXP delta_ell_,
                       SEXP epsilon_, SEXP svm_alg_type_);
// The process-wide thread count: NULL reads it, a positive integer sets it and
// returns the previous count.
SEXP corvaneThreads(SEXP n_);
// The work (about one multiply-add per unit) below which a pass starts no
// further thread: NULL reads it, a number of at least 1 sets it and returns the
// previous value. Tests set 1 so that small inputs run on every thread.
SEXP corvaneThreadWork(SEXP units_);
}

#endif
