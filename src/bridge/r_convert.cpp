#include "bridge/r_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "host/host_io.h"

int integer_arg(SEXP x, const char* message) {
  if (!Rf_isInteger(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return INTEGER(x)[0];
}

float real_arg(SEXP x, const char* message) {
  if (!Rf_isReal(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return static_cast<float>(REAL(x)[0]);
}

int logical_arg(SEXP x, const char* message) {
  if (!Rf_isLogical(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return LOGICAL(x)[0];
}

std::string model_dir_arg(SEXP model_dir) {
  if (!Rf_isString(model_dir) || Rf_length(model_dir) < 1 ||
      STRING_ELT(model_dir, 0) == NA_STRING || R_CHAR(STRING_ELT(model_dir, 0))[0] == '\0') {
    host::fatal("model_dir_ must be a non-empty Character.");
  }
  return R_CHAR(STRING_ELT(model_dir, 0));
}

std::vector<int> labels_arg(SEXP labels, int nd) {
  std::vector<int> values(static_cast<size_t>(nd), 0);
  if (Rf_isNull(labels)) return values;
  if (Rf_length(labels) != nd) host::fatal("class labels must have same length as documents.");
  if (!Rf_isInteger(labels) || Rf_length(labels) != nd) {
    host::fatal("labels_ must be a length nd Integer.");
  }
  const int* source = INTEGER(labels);
  values.assign(source, source + nd);
  return values;
}

void check_label_range(const std::vector<int>& labels, int class_num) {
  for (int label : labels) {
    if (label < 0 || label >= class_num)
      host::fatal("labels_ must lie between 0 and class_num_ - 1.");
  }
}

SEXP real_copy(const std::vector<double>& values) {
  SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())));
  std::copy(values.begin(), values.end(), REAL(x));
  UNPROTECT(1);
  return x;
}

void read_data_from_R(Corpus* corpus, SEXP documents, int nd, const int* labels) {
  corpus->docs.clear();
  corpus->docs.resize(static_cast<size_t>(nd));
  corpus->num_terms = 0;
  corpus->num_docs = 0;
  for (int i = 0; i < nd; ++i) {
    SEXP matrix = VECTOR_ELT(documents, i);
    if (!Rf_isMatrix(matrix) || !Rf_isInteger(matrix) ||
        INTEGER(Rf_getAttrib(matrix, R_DimSymbol))[0] != 2) {
      host::fatal("document must be a matrix with 2 rows of type Integer.");
    }
    const int n = INTEGER(Rf_getAttrib(matrix, R_DimSymbol))[1];
    const int* cells = INTEGER(matrix);
    Document& doc = corpus->docs[i];
    doc.total = 0;
    doc.length = n;
    doc.lossaug_label = -1;
    doc.label = labels[i];
    doc.words.resize(static_cast<size_t>(n));
    doc.counts.resize(static_cast<size_t>(n));
    // The model keeps a document's token total in an int: summed wider, so
    // that a total past INT_MAX is refused instead of wrapping.
    long long total = 0;
    for (int j = 0; j < n; ++j) {
      const int word = cells[2 * j];
      const int count = cells[2 * j + 1];
      // Ids index the dictionary and counts weigh logs: negative or NA
      // values would read outside it or poison every objective.
      if (word < 0 || count < 0)
        host::fatal("document must hold non-negative term ids and counts.");
      doc.words[j] = word;
      doc.counts[j] = count;
      total += count;
      corpus->note_term(word);
    }
    if (total > INT_MAX)
      host::fatal("document must hold at most %d tokens (its counts' sum).", INT_MAX);
    doc.total = static_cast<int>(total);
  }
  corpus->num_docs = nd;
}

namespace {

// NA passes the type checks (an NA integer or logical is INT_MIN, an NA real is
// NaN) and would reach training as a setting; the range checks of ntopics_,
// class_num_, initial_c_ and svm_alg_type_ refuse it already.
void refuse_na(bool na, const TrainingChecks* training, const char* name) {
  if (training && na) host::fatal("%s must not be NA.", name);
}

}  // namespace

void read_settings_args(const SettingArgs& a, Params& p, const TrainingChecks* training) {
  p.ntopics = integer_arg(a.ntopics, "ntopics_ must be a length 1 Integer.");
  if (training && p.ntopics < 1) host::fatal("ntopics_ must be positive.");
  p.class_num = integer_arg(a.class_num, "class_num_ must be a length 1 Integer.");
  if (training && p.class_num < 1) host::fatal("class_num_ must be positive.");
  if (training && training->labels) check_label_range(*training->labels, p.class_num);
  p.initial_c = real_arg(a.initial_c, "initial_c_ must be a length 1 Real.");
  // The classifier's cost bounds its dual variables: C <= 0 or NaN has no solution.
  if (training && !(p.initial_c > 0)) host::fatal("initial_c_ must be positive.");
  p.lambda = real_arg(a.lambda, "lambda_ must be a length 1 Real.");
  refuse_na(std::isnan(p.lambda), training, "lambda_");
  p.rho = real_arg(a.rho, "rho_ must be a length 1 Real.");
  refuse_na(std::isnan(p.rho), training, "rho_");
  p.nfolds = integer_arg(a.nfolds, "nfolds_ must be a length 1 Integer.");
  refuse_na(p.nfolds == NA_INTEGER, training, "nfolds_");
  p.delta_ell = real_arg(a.delta_ell, "delta_ell_ must be a length 1 Real.");
  refuse_na(std::isnan(p.delta_ell), training, "delta_ell_");
  p.supervised = logical_arg(a.supervised, "supervised_ must be a length 1 Logical.");
  refuse_na(p.supervised == NA_LOGICAL, training, "supervised_");
  p.primal_svm = logical_arg(a.primal_svm, "primal_svm_ must be a length 1 Logical.");
  refuse_na(p.primal_svm == NA_LOGICAL, training, "primal_svm_");
  p.var_max_iter = integer_arg(a.var_max_iter, "var_max_iter_ must be a length 1 Integer.");
  refuse_na(p.var_max_iter == NA_INTEGER, training, "var_max_iter_");
  p.var_convergence = real_arg(a.convergence, "convergence_ must be a length 1 Real.");
  refuse_na(std::isnan(p.var_convergence), training, "convergence_");
  p.em_max_iter = integer_arg(a.em_max_iter, "em_max_iter_ must be a length 1 Integer.");
  refuse_na(p.em_max_iter == NA_INTEGER, training, "em_max_iter_");
  p.em_convergence = real_arg(a.em_convergence, "em_convergence_ must be a length 1 Real.");
  refuse_na(std::isnan(p.em_convergence), training, "em_convergence_");
  p.svm_alg_type = integer_arg(a.svm_alg_type, "svm_alg_type_ must be a length 1 Integer.");
  if (training && p.svm_alg_type != 0 && p.svm_alg_type != 2 && p.svm_alg_type != 3) {
    host::fatal("svm_alg_type_ must be 0, 2 or 3.");
  }
}
