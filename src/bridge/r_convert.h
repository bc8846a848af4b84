// Conversions from R arguments to the core's records. Every check raises its
// exact message through host::fatal, so the first failing check wins.
#ifndef CORVANE_BRIDGE_R_CONVERT_H
#define CORVANE_BRIDGE_R_CONVERT_H

#include <Rinternals.h>

#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"

// A length-1 argument of the given R type, or fatal(message).
int integer_arg(SEXP x, const char* message);
float real_arg(SEXP x, const char* message);
int logical_arg(SEXP x, const char* message);

// The first string of model_dir_; "model_dir_ must be a non-empty Character." otherwise.
std::string model_dir_arg(SEXP model_dir);

// One label per document: labels_ copied, or 0 for all when labels_ is NULL.
std::vector<int> labels_arg(SEXP labels, int nd);

// Every label must be a valid class of class_num classes.
void check_label_range(const std::vector<int>& labels, int class_num);

// The fourteen run settings that both entry points take, in call order.
struct SettingArgs {
  SEXP ntopics, class_num, initial_c, lambda, rho, nfolds, delta_ell, supervised, primal_svm,
      var_max_iter, convergence, em_max_iter, em_convergence, svm_alg_type;
};

// What training checks beyond the types: positive ntopics_/class_num_, labels
// within the classes (when labels_ was given), a known learner and no NA setting.
struct TrainingChecks {
  const std::vector<int>* labels;  // null when labels_ was NULL
};

// Checks and stores the settings in call order; each training check sits
// right after the type check of its argument.
void read_settings_args(const SettingArgs& a, Params& p, const TrainingChecks* training);

// A new R double vector holding values (unprotected).
SEXP real_copy(const std::vector<double>& values);

// Fills corpus from the list of nd 2-row integer matrices (ids row 1, counts row 2).
void read_data_from_R(Corpus* corpus, SEXP documents, int nd, const int* labels);

#endif
