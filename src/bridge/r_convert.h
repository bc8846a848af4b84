// Conversions from R arguments to the core's records. Every check raises its
// exact message through host::fatal, so the first failing check wins.
#ifndef CORVANE_BRIDGE_R_CONVERT_H
#define CORVANE_BRIDGE_R_CONVERT_H

#include <Rinternals.h>

#include <array>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "corpus/settings.h"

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

// The rows of a Real matrix of codes (n x K, checked by the caller) one after
// another; "codes_ must hold finite, non-negative values." otherwise.
std::vector<double> code_rows(SEXP codes);

// The run settings as the entry points take them, in the table's call order.
using SettingArgs = std::array<SEXP, kSettingCount>;

// The settings of an entry point's parameters (CORVANE_SETTING_PARAMETERS):
//   const SettingArgs settings = CORVANE_SETTING_ARGS;
#define CORVANE_SETTING_ARGUMENT(name, ...) name##_,
#define CORVANE_SETTING_ARGS                   \
  SettingArgs {                                \
    CORVANE_SETTINGS(CORVANE_SETTING_ARGUMENT) \
  }

// The settings of a named list (settings_), each found by its name.
SettingArgs settings_by_name(SEXP list);

// Checks and stores the settings in call order: each type check, then the
// checks of `checks`; labels (or null) are checked against class_num_ right
// after it.
void read_settings_args(const SettingArgs& a, Params& p, SettingChecks checks,
                        const std::vector<int>* labels = nullptr);

// A new R double vector holding values (unprotected).
SEXP real_copy(const std::vector<double>& values);

// Fills corpus from the list of nd 2-row integer matrices (ids row 1, counts row 2).
void read_data_from_R(Corpus* corpus, SEXP documents, int nd, const int* labels);

#endif
