/*
 * Turns R arguments into plain C++ values and records, refusing a bad one through host::fatal
 * before the core sees it. Scalars, labels and codes are copied out, so the results do not depend
 * on the R objects staying alive. Run settings go in two steps: a SettingArgs array in table
 * order, filled by name or from an entry point's parameters, is then checked and stored in Params
 * one setting at a time. Documents are read after their labels, since each one stores its label as
 * it is filled.
 */
#include "bridge/r_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "host/host_io.h"

// A whole number typed as a double, such as 5 rather than 5L, is refused. NA passes as INT_MIN, so
// range checks are left to the caller.
int integer_arg(SEXP x, const char* message) {
  if (!Rf_isInteger(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return INTEGER(x)[0];
}

float real_arg(SEXP x, const char* message) {
  if (!Rf_isReal(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return static_cast<float>(REAL(x)[0]);
}

// Returned as int because an R logical has a third value, NA, which a bool would turn into true.
int logical_arg(SEXP x, const char* message) {
  if (!Rf_isLogical(x) || Rf_length(x) != 1) host::fatal("%s", message);
  return LOGICAL(x)[0];
}

std::string model_dir_arg(SEXP model_dir) {
  // The length test comes first because the later ones read element 0. A longer vector is accepted
  // and its other strings are ignored.
  if (!Rf_isString(model_dir) || Rf_length(model_dir) < 1 ||
      STRING_ELT(model_dir, 0) == NA_STRING || R_CHAR(STRING_ELT(model_dir, 0))[0] == '\0') {
    host::fatal("model_dir_ must be a non-empty Character.");
  }
  return R_CHAR(STRING_ELT(model_dir, 0));
}

std::vector<int> labels_arg(SEXP labels, int nd) {
  std::vector<int> values(static_cast<size_t>(nd), 0);
  if (Rf_isNull(labels)) return values;
  // Length is tested before type, so labels of the wrong length get this message whatever their
  // type.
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
    // NA is INT_MIN and fails as negative. With class_num 3 the labels 0, 1 and 2 pass.
    if (label < 0 || label >= class_num)
      host::fatal("labels_ must lie between 0 and class_num_ - 1.");
  }
}

std::vector<double> code_rows(SEXP codes) {
  const int n = Rf_nrows(codes), K = Rf_ncols(codes);
  const double* cells = REAL(codes);
  std::vector<double> values(static_cast<size_t>(n) * K);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      // R stores the matrix by column and the result is by row: with n = 3 and K = 2, row 1 of
      // column 1 moves from cell 4 to cell 3.
      const double v = cells[i + static_cast<R_xlen_t>(k) * n];
      // Written as a negated range so that NaN and NA, for which both comparisons are false, are
      // refused too.
      if (!(v >= 0 && v <= 1e30)) host::fatal("codes_ must hold finite, non-negative values.");
      values[static_cast<size_t>(i) * K + k] = v;
    }
  }
  return values;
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
    // Class labels start at 0, so -1 cannot be mistaken for one.
    doc.lossaug_label = -1;
    doc.label = labels[i];
    doc.words.resize(static_cast<size_t>(n));
    doc.counts.resize(static_cast<size_t>(n));
    // The model keeps a document's token total in an int: summed wider, so
    // that a total past INT_MAX is refused instead of wrapping.
    long long total = 0;
    for (int j = 0; j < n; ++j) {
      // A matrix with 2 rows puts each column's id and count side by side: column 3 is cells 6 and
      // 7.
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
    // Two counts of 2000000000 give 4000000000 and are refused here, before the narrowing to int.
    if (total > INT_MAX)
      host::fatal("document must hold at most %d tokens (its counts' sum).", INT_MAX);
    doc.total = static_cast<int>(total);
  }
  // Set last, so num_docs stays 0 when a document is refused midway.
  corpus->num_docs = nd;
}

namespace {

// Indexed by the numeric value of SettingKind, so the order must follow that enum.
const char* const kind_names[] = {"Integer", "Real", "Logical"};

}  // namespace

SettingArgs settings_by_name(SEXP list) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    host::fatal("settings_ must be a named list.");
  SettingArgs values;
  for (int i = 0; i < kSettingCount; ++i) {
    const char* name = kSettings[i].name;
    values[i] = nullptr;
    for (R_xlen_t j = 0; j < XLENGTH(list); ++j) {
      // The loop does not stop at a match, so the last of several elements with the same name
      // wins.
      if (std::strcmp(R_CHAR(STRING_ELT(names, j)), name) == 0) values[i] = VECTOR_ELT(list, j);
    }
    if (values[i] == nullptr) host::fatal("settings_ must hold %s.", name);
  }
  return values;
}

void read_settings_args(const SettingArgs& a, Params& p, SettingChecks checks,
                        const std::vector<int>* labels) {
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingId id = static_cast<SettingId>(i);
    const SettingSpec& spec = kSettings[i];
    SEXP x = a[i];
    const bool typed = Rf_length(x) == 1 && (spec.kind == SettingKind::integer ? Rf_isInteger(x)
                                             : spec.kind == SettingKind::real  ? Rf_isReal(x)
                                                                               : Rf_isLogical(x));
    if (!typed) {
      host::fatal("%s_ must be a length 1 %s.", spec.name, kind_names[static_cast<int>(spec.kind)]);
    }
    // Reals are checked before their narrowing, which would hide an overflow.
    const double value = spec.kind == SettingKind::integer ? INTEGER(x)[0]
                         : spec.kind == SettingKind::real  ? REAL(x)[0]
                                                           : LOGICAL(x)[0];
    const std::string fault = setting_fault(id, value, checks);
    if (!fault.empty()) host::fatal("%s", fault.c_str());
    // Settings are stored as they pass, so a later fault leaves p partly filled.
    p.set(id, value);
    // Runs after p.set because it reads the class count just stored.
    if (id == SettingId::class_num && labels != nullptr) check_label_range(*labels, p.class_num);
  }
}
