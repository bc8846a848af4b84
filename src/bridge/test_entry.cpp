// corvaneTest: checks the settings, then the documents, rebuilds the model
// from its list and returns one row of class scores per document.
// corvaneTestCodes returns the document codes beside the scores.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "host/host_io.h"
#include "bridge/model_list.h"
#include "bridge/r_convert.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "svm_struct/classifier.h"

namespace {

// Shared by the two test routines. with_codes stands last with a default, so their brace lists can
// end at model_dir.
struct TestArgs {
  SEXP model, documents, labels;
  SettingArgs settings;
  SEXP model_dir;
  bool with_codes = false;
};

// Borrows its pointers from test_call, whose locals outlive the unwind_protect call that reads
// them.
struct ScoreRequest {
  const Corpus* corpus;
  int class_num;
  const std::vector<double>* codes;  // nd x K row-major, or null for the scores alone
  int K;
  const std::vector<double>* losses;  // nd Poisson terms, with the codes
};

// Returns the bare score matrix, or a list of scores, codes and loss when codes were asked for.
SEXP build_scores(void* data) {
  const ScoreRequest& request = *static_cast<ScoreRequest*>(data);
  const int nd = request.corpus->num_docs;
  SEXP scores = Rf_allocMatrix(REALSXP, nd, request.class_num);
  double* cells = REAL(scores);
  for (int d = 0; d < nd; ++d) {
    const Document& doc = request.corpus->docs[d];
    for (int j = 0; j < request.class_num; ++j) {
      // R matrices are stored by column: with 3 documents, document 1 and class 2 go to cell 1 + 2
      // * 3 = 7. The cast makes the product wider than int on 64-bit platforms.
      cells[d + static_cast<R_xlen_t>(j) * nd] = doc.class_scores[j];
    }
  }
  // No R allocation follows on this path, so scores can go back unprotected. Past it, Rf_mkNamed
  // allocates and scores needs PROTECT.
  if (request.codes == nullptr) return scores;
  PROTECT(scores);
  const char* names[] = {"scores", "codes", "loss", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, scores);
  SEXP codes = Rf_allocMatrix(REALSXP, nd, request.K);
  SET_VECTOR_ELT(result, 1, codes);
  double* code_cells = REAL(codes);
  for (int d = 0; d < nd; ++d) {
    for (int k = 0; k < request.K; ++k) {
      // Turns rows into columns: with 3 documents and K = 4, document 1 and topic 2 move from
      // position 6 to cell 7.
      code_cells[d + static_cast<R_xlen_t>(k) * nd] =
          (*request.codes)[static_cast<size_t>(d) * request.K + k];
    }
  }
  SEXP loss = Rf_allocVector(REALSXP, nd);
  SET_VECTOR_ELT(result, 2, loss);
  for (int d = 0; d < nd; ++d) REAL(loss)[d] = (*request.losses)[d];
  // Balances scores and result; codes and loss are held by result.
  UNPROTECT(2);
  return result;
}

// Settings, directory and labels are checked before the corpus is read, and the scratch directory
// is made only after that.
SEXP test_call(const TestArgs& a) {
  Params params;
  read_settings_args(a.settings, params, SettingChecks::types);
  const std::string parent = model_dir_arg(a.model_dir);

  if (!Rf_isNewList(a.documents)) host::fatal("documents_ must be a(n) NewList.");
  const int nd = Rf_length(a.documents);
  const std::vector<int> labels = labels_arg(a.labels, nd);
  // labels_arg supplies a vector even for NULL labels, but only labels the caller gave are held to
  // the class range.
  if (!Rf_isNull(a.labels)) check_label_range(labels, params.class_num);

  Corpus corpus;
  read_data_from_R(&corpus, a.documents, nd, labels.data());

  // Declared before the model that is loaded through its path, so it is destroyed after the model.
  ScratchDirectory scratch(scratch_base_name(parent, params.ntopics, params.initial_c,
                                             params.nfolds, params.supervised));
  std::unique_ptr<Corvane> model = model_from_list(a.model, scratch.path());
  // build_scores reads class_num scores per document, so the model must have at least that many
  // classes. A smaller class_num is allowed and returns the first columns only.
  if (params.class_num > model->num_labels) {
    host::fatal("class_num_ must not exceed the number of classes of the model.");
  }
  std::vector<double> codes, losses;
  model->predictTest(&corpus, &params, a.with_codes ? &codes : nullptr,
                     a.with_codes ? &losses : nullptr);

  // A negative class_num becomes 0 and gives a matrix without columns. The width of the codes
  // comes from the model, not from the ntopics setting.
  ScoreRequest request{&corpus, params.class_num > 0 ? params.class_num : 0,
                       a.with_codes ? &codes : nullptr, model->num_topics,
                       a.with_codes ? &losses : nullptr};
  return host::unwind_protect(build_scores, &request);
}

}  // namespace

// with_codes keeps its default of false, so the result is the score matrix alone.
extern "C" SEXP corvaneTest(SEXP model_, SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                            SEXP model_dir_) {
  const TestArgs args{model_, documents_, labels_, CORVANE_SETTING_ARGS, model_dir_};
  return host::guarded_call([&args]() {
    const SvmCallScope svm_state;  // each call starts as the first of a fresh process
    return test_call(args);
  });
}

// Same path as corvaneTest, but with_codes makes predictTest fill codes and losses as well.
extern "C" SEXP corvaneTestCodes(SEXP model_, SEXP documents_,
                                 SEXP labels_ CORVANE_SETTING_PARAMETERS, SEXP model_dir_) {
  TestArgs args{model_, documents_, labels_, CORVANE_SETTING_ARGS, model_dir_};
  args.with_codes = true;
  return host::guarded_call([&args]() {
    const SvmCallScope svm_state;  // each call starts as the first of a fresh process
    return test_call(args);
  });
}

// Runs only the settings checks: the filled Params is dropped, and NULL is returned when they
// pass.
extern "C" SEXP corvaneCheckSettings(SEXP settings_, SEXP checks_) {
  return host::guarded_call([&]() {
    const SettingArgs settings = settings_by_name(settings_);
    // The tests run left to right, so the string is read only from a character vector of length 1.
    // Any other value of checks_ selects the types checks.
    const bool wrapper = Rf_isString(checks_) && Rf_length(checks_) == 1 &&
                         std::strcmp(R_CHAR(STRING_ELT(checks_, 0)), "wrapper") == 0;
    Params params;
    read_settings_args(settings, params, wrapper ? SettingChecks::wrapper : SettingChecks::types);
    return R_NilValue;
  });
}
