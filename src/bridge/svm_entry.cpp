// corvaneSvmLearn: the SVM core's classification and regression learners on a
// sparse matrix (compressed rows, feature numbers from 1), for peer
// comparisons and benchmarks; the topic model does not use it.
#include <Rinternals.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "host/host_io.h"
#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learn_parms.h"
#include "svm/learners.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm_struct/classifier.h"

namespace {

// Plain C++ storage for everything the call returns. It is filled while the learner's model and
// examples still exist, so these can be freed before any R object is made.
struct SvmResult {
  std::vector<double> coefficient;  // per example: sum of alpha * y of its support vectors
  std::vector<double> decision;     // f(x_i) on the training examples
  double b = 0;
  double max_violation = 0;
  double kernel_evaluations = 0;
  double seconds = 0;
};

// Run through host::unwind_protect at the end of svm_learn_call. Only the list needs PROTECT: each
// new vector is stored in it before the next allocation, so the garbage collector can reach them
// all.
SEXP build_result(void* data) {
  const SvmResult& r = *static_cast<SvmResult*>(data);
  const char* names[] = {"coef",    "decision", "b", "max_violation", "kernel_evaluations",
                         "seconds", ""};
  // Rf_mkNamed counts the names up to the empty string, which must stay last. The order of the
  // names has to match the indices 0 to 5 set below.
  SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
  const R_xlen_t n = static_cast<R_xlen_t>(r.coefficient.size());
  SEXP coef = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(list, 0, coef);
  std::copy(r.coefficient.begin(), r.coefficient.end(), REAL(coef));
  SEXP decision = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(list, 1, decision);
  std::copy(r.decision.begin(), r.decision.end(), REAL(decision));
  SET_VECTOR_ELT(list, 2, Rf_ScalarReal(r.b));
  SET_VECTOR_ELT(list, 3, Rf_ScalarReal(r.max_violation));
  SET_VECTOR_ELT(list, 4, Rf_ScalarReal(r.kernel_evaluations));
  SET_VECTOR_ELT(list, 5, Rf_ScalarReal(r.seconds));
  UNPROTECT(1);
  return list;
}

// A negative length skips the length test and leaves only the type test.
void require_real(SEXP value, R_xlen_t length, const char* name) {
  if (!Rf_isReal(value) || (length >= 0 && Rf_xlength(value) != length)) {
    host::fatal("%s must be a double vector of length %ld.", name, static_cast<long>(length));
  }
}

// Restores the process-wide verbosity on every exit.
struct VerbosityScope {
  int32_t saved = verbosity;
  ~VerbosityScope() { verbosity = saved; }
};

// The compressed rows' vectors: n + 1 row starts, values beside the features.
void check_row_vectors(SEXP row_start_, SEXP feature_, SEXP value_, R_xlen_t n) {
  // Row i covers entries row_start[i] to row_start[i + 1] - 1, counted from 0, so the extra start
  // closes the last row. Two rows of 2 and 1 entries have the starts 0, 2, 3.
  if (!Rf_isInteger(row_start_) || Rf_xlength(row_start_) != n + 1) {
    host::fatal("row_start_ must be an integer vector of length n + 1.");
  }
  if (!Rf_isInteger(feature_)) host::fatal("feature_ must be an integer vector.");
  require_real(value_, Rf_xlength(feature_), "value_");
}

// The rows within the entries, feature numbers increasing from 1 within each.
void check_rows(const int* row_start, const int* feature, R_xlen_t n, R_xlen_t entries) {
  for (R_xlen_t i = 0; i < n; i++) {
    // An NA start is R's smallest integer, so it fails here too. The first start need not be 0 nor
    // the last one equal to entries: entries outside the rows are ignored.
    if (row_start[i] < 0 || row_start[i] > row_start[i + 1] || row_start[i + 1] > entries) {
      host::fatal("row_start_ must be non-decreasing within the entries.");
    }
    for (int k = row_start[i]; k < row_start[i + 1]; k++) {
      // The test on k keeps the comparison inside the row, since a new row may begin with a lower
      // number. Equal neighbours such as 2, 2 are refused, and 0 is kept free for the end mark
      // that examples_of_rows adds.
      if (feature[k] < 1 || (k > row_start[i] && feature[k] <= feature[k - 1])) {
        host::fatal("feature_ must be increasing feature numbers from 1 within each row.");
      }
    }
  }
}

// The learner's records from kernel_ (type, gamma, degree, s, r) and settings_
// (C, tube epsilon, KT epsilon, threshold, cache megabytes, verbosity); fatal
// when the learner would refuse them.
void learner_settings(const double* kernel_values, const double* settings, learn_parm* learn,
                      kernel_parm* kernel) {
  // Defaults come first, so fields that the two vectors do not cover keep them. settings[4], the
  // cache size, is not used here but in svm_learn_call.
  set_learning_defaults(learn, kernel);
  kernel->kernel_type = static_cast<int32_t>(kernel_values[0]);
  kernel->rbf_gamma = kernel_values[1];
  kernel->poly_degree = static_cast<int32_t>(kernel_values[2]);
  kernel->coef_lin = kernel_values[3];
  kernel->coef_const = kernel_values[4];
  learn->slack_cost = settings[0];
  learn->tube_epsilon = settings[1];
  learn->kt_epsilon = settings[2];
  learn->use_threshold = settings[3] != 0 ? 1 : 0;
  learn->shrink_after = 100;
  verbosity = static_cast<int32_t>(settings[5]);
  // Checked once every field is set, and before svm_learn_call takes any memory with my_malloc.
  if (!check_learning_parms(learn, kernel)) host::fatal("invalid SVM settings.");
}

// One example per row; *feature_count (out) the largest feature number.
doc** examples_of_rows(const int* row_start, const int* feature, const double* value, int32_t count,
                       int32_t* feature_count) {
  // The caller owns the array and its examples: svm_learn_call releases each with free_example and
  // then the array with my_free.
  auto* docs = static_cast<doc**>(my_malloc(sizeof(doc*) * static_cast<size_t>(count)));
  std::vector<word> words;
  *feature_count = 0;
  for (int32_t i = 0; i < count; i++) {
    words.clear();
    for (int k = row_start[i]; k < row_start[i + 1]; k++) {
      // Values are narrowed from double to float, so about seven significant digits reach the
      // learner.
      words.push_back(word{feature[k], static_cast<float>(value[k])});
      *feature_count = std::max(*feature_count, feature[k]);
    }
    // Feature number 0 ends the row, which is why real numbers start at 1. An empty row consists
    // of this mark alone.
    words.push_back(word{0, 0.0f});
    docs[i] = create_example(i, 0, 0, 1.0, create_svector(words.data(), nullptr, 1.0));
  }
  return docs;
}

// What the learned model gives the caller: each example's coefficient and
// decision value, b and the violation.
void read_learned_model(model* m, doc** docs, int32_t count, int32_t kernel_type,
                        SvmResult* result) {
  // Rows that are not support vectors keep this 0.
  result->coefficient.assign(static_cast<size_t>(count), 0.0);
  // Support vectors are read from index 1, so an sv_count of 4 visits 1, 2 and 3. The sum below
  // lets several support vectors share one doc_index, which is used as the row's position from 0.
  for (int32_t k = 1; k < m->sv_count; k++) {
    result->coefficient[m->support_vectors[k]->doc_index] += m->alpha[k];
  }
  // Must precede the classify_example calls, so that they see a linear model with its weight
  // vector in place.
  if (kernel_type == LINEAR) add_weight_vector_to_linear_model(m);
  result->decision.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) result->decision[i] = classify_example(m, docs[i]);
  result->b = m->b;
  result->max_violation = m->max_violation;
}

// Checks all arguments before any learner memory is taken, trains, copies the results out, frees
// the learner's memory and only then builds the R list. The length of target_ sets the number of
// rows that the other arguments must fit.
SEXP svm_learn_call(SEXP row_start_, SEXP feature_, SEXP value_, SEXP target_, SEXP type_,
                    SEXP kernel_, SEXP settings_) {
  if (!Rf_isReal(target_)) host::fatal("target_ must be a double vector.");
  const R_xlen_t n = Rf_xlength(target_);
  check_row_vectors(row_start_, feature_, value_, n);
  // The type and length tests come first, so INTEGER is read only from a vector of one integer.
  if (!Rf_isInteger(type_) || Rf_xlength(type_) != 1 ||
      (INTEGER(type_)[0] != 1 && INTEGER(type_)[0] != 2)) {
    host::fatal("type_ must be 1 (classification) or 2 (regression).");
  }
  require_real(kernel_, 5, "kernel_");
  require_real(settings_, 6, "settings_");
  // Needs check_row_vectors first, because it reads n + 1 starts and a feature for each entry.
  check_rows(INTEGER(row_start_), INTEGER(feature_), n, Rf_xlength(feature_));

  learn_parm learn;
  kernel_parm kernel{};
  // Must stand before learner_settings, which overwrites the verbosity that this object saves.
  VerbosityScope scope;
  learner_settings(REAL(kernel_), REAL(settings_), &learn, &kernel);
  // The fraction is cut off, so 0.5 megabytes becomes 0 and means no cache.
  const int32_t megabytes = static_cast<int32_t>(REAL(settings_)[4]);
  const int32_t count = static_cast<int32_t>(n);
  int32_t feature_count = 0;
  doc** docs =
      examples_of_rows(INTEGER(row_start_), INTEGER(feature_), REAL(value_), count, &feature_count);
  kernel_cache* cache = nullptr;
  // The pointer stays null for a linear kernel or a size of 0 or less, and the cleanup below tests
  // for that.
  if (megabytes > 0 && kernel.kernel_type != LINEAR) cache = kernel_cache_init(count, megabytes);
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  // The learners get a writable pointer to this copy, so the caller's R vector cannot be changed
  // through it.
  std::vector<double> target(REAL(target_), REAL(target_) + n);

  SvmResult result;
  const double start = get_runtime();
  if (INTEGER(type_)[0] == 1) {
    svm_learn_classification(docs, target.data(), count, feature_count, &learn, &kernel, cache, m,
                             nullptr);
  } else {
    // Regression gets the address of the cache pointer, unlike classification, so the cleanup
    // below works on whatever pointer it leaves there.
    svm_learn_regression(docs, target.data(), count, feature_count, &learn, &kernel, &cache, m);
  }
  // get_runtime counts hundredths of a second: a difference of 250 gives 2.5.
  result.seconds = (get_runtime() - start) / 100.0;
  // The unsigned cast keeps a counter that has run negative readable as a positive number: -1
  // becomes 4294967295.
  result.kernel_evaluations = static_cast<uint32_t>(kernel_cache_statistic);
  read_learned_model(m, docs, count, kernel.kernel_type, &result);

  // Everything the caller needs is in result by now. If building the R list fails, only C++
  // objects with destructors are left to clean up.
  free_model(m, 0);
  if (cache != nullptr) kernel_cache_cleanup(cache);
  for (int32_t i = 0; i < count; i++) free_example(docs[i], 1);
  my_free(docs);
  return host::unwind_protect(build_result, &result);
}

}  // namespace

extern "C" SEXP corvaneSvmLearn(SEXP row_start_, SEXP feature_, SEXP value_, SEXP target_,
                                SEXP type_, SEXP kernel_, SEXP settings_) {
  return host::guarded_call([&]() {
    const SvmCallScope svm_state;  // each call starts as the first of a fresh process
    return svm_learn_call(row_start_, feature_, value_, target_, type_, kernel_, settings_);
  });
}
