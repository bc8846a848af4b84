// corvaneTrain: checks the seventeen arguments in table order, builds the
// settings and the corpus, trains in a scratch directory, returns the model list.
// corvaneTrainFromDictionary takes the same arguments and a starting dictionary;
// corvaneTrainRecord writes only the classifier's example files: it echoes the
// trace as it grows and returns, beside the model list, the trace, the final
// document codes and the word assignments from memory.
#include <R.h>

#include <cmath>
#include <climits>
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
#include "bridge/remote_shards.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "model/training_output.h"
#include "svm_struct/classifier.h"

namespace {

// Where the last training call's time went, for the benchmarks.
TrainingProfile last_profile;

struct TrainArgs {
  SEXP documents, labels;
  SettingArgs settings;
  SEXP model_dir;
  bool given_start;  // false: the uniform start
  SEXP init_beta;
  bool record = false;  // return the trace and the final codes with the model
  bool verbose = false;
  SEXP progress = R_NilValue;  // an R function(iteration, most, seconds), or NULL
};

struct ProgressCall {
  SEXP function;
  int iteration, most;
  double seconds;
};

SEXP call_progress(void* data) {
  const ProgressCall& p = *static_cast<ProgressCall*>(data);
  SEXP call = PROTECT(Rf_lang4(p.function, Rf_ScalarInteger(p.iteration), Rf_ScalarInteger(p.most),
                               Rf_ScalarReal(p.seconds)));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
  return R_NilValue;
}

struct RecordRequest {
  SEXP model_list;
  const TrainingMemory* record;
  int iterations;
  bool supervised;  // the trace leads with the objective less the classifier's
};

// Runs under R_UnwindProtect: R calls and plain reads only.
SEXP build_record(void* data) {
  const RecordRequest& request = *static_cast<RecordRequest*>(data);
  const TrainingMemory& r = *request.record;
  const char* names[] = {"model", "trace", "codes", "iterations", "word_topics", ""};
  SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(list, 0, request.model_list);

  const bool supervised = request.supervised;
  const int n = static_cast<int>(r.trace_lines.size());
  SEXP trace = Rf_allocMatrix(REALSXP, n, supervised ? 5 : 3);
  SET_VECTOR_ELT(list, 1, trace);
  double* column = REAL(trace);
  if (supervised) {
    for (int i = 0; i < n; ++i) *column++ = r.trace_lines[i].objective_less_svm;
  }
  for (int i = 0; i < n; ++i) *column++ = r.trace_lines[i].objective;
  for (int i = 0; i < n; ++i) *column++ = r.trace_lines[i].change;
  for (int i = 0; i < n; ++i) *column++ = r.trace_lines[i].loss;
  if (supervised) {
    for (int i = 0; i < n; ++i) *column++ = r.trace_lines[i].classifier_seconds;
  }

  const int D = r.num_docs, K = r.num_topics;
  SEXP codes = Rf_allocMatrix(REALSXP, D, K);
  SET_VECTOR_ELT(list, 2, codes);
  double* cells = REAL(codes);
  for (int d = 0; d < D; ++d) {
    for (int k = 0; k < K; ++k) {
      cells[d + static_cast<R_xlen_t>(k) * D] = r.codes[static_cast<size_t>(d) * K + k];
    }
  }
  SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(request.iterations));

  SEXP word_topics = Rf_allocVector(VECSXP, static_cast<R_xlen_t>(r.word_topics.size()));
  SET_VECTOR_ELT(list, 4, word_topics);
  for (size_t d = 0; d < r.word_topics.size(); ++d) {
    const std::vector<int>& topics = r.word_topics[d];
    SEXP one = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(topics.size()));
    SET_VECTOR_ELT(word_topics, static_cast<R_xlen_t>(d), one);
    for (size_t j = 0; j < topics.size(); ++j) INTEGER(one)[j] = topics[j] + 1;
  }
  UNPROTECT(1);
  return list;
}

// The V x K starting dictionary of R's column-major matrix, as rows; checked in
// full before anything is created.
std::vector<std::vector<double>> start_dictionary_arg(SEXP init_beta, int V, int K) {
  if (!Rf_isReal(init_beta) || !Rf_isMatrix(init_beta) || Rf_nrows(init_beta) != V ||
      Rf_ncols(init_beta) != K) {
    host::fatal("init_beta_ must be a Real matrix with one row per term and ntopics_ columns.");
  }
  const double* cells = REAL(init_beta);
  std::vector<std::vector<double>> rows(static_cast<size_t>(V), std::vector<double>(K));
  for (int k = 0; k < K; ++k) {
    double sum = 0;
    for (int v = 0; v < V; ++v) {
      const double x = cells[v + static_cast<size_t>(k) * V];
      if (!(x >= 0) || !std::isfinite(x)) {
        host::fatal("init_beta_ must hold finite, non-negative values.");
      }
      rows[v][k] = x;
      sum += x;
    }
    if (V > 0 && (!(sum > 0) || !std::isfinite(sum))) {
      host::fatal("init_beta_ must have a positive, finite sum in every column.");
    }
  }
  return rows;
}

// Trains with `run` in a scratch directory and returns the model list (with the
// record, for the record routine). run(model, dir, start_beta or null, output or
// null) trains and returns the iterations run.
template <class Run>
SEXP train_and_return(const TrainArgs& a, const Params& params, const std::string& parent,
                      std::vector<std::vector<double>>* start_beta, Run run) {
  ScratchDirectory scratch(scratch_base_name(parent, params.ntopics, params.initial_c,
                                             params.nfolds, params.supervised));
  Corvane model;
  // The record routine's caller reads nothing from the directory: everything
  // but the classifier's example files stays in memory.
  std::unique_ptr<TrainingMemory> record;
  // The loop runs at most em_max_iter + 1 iterations.
  const int most = params.em_max_iter < INT_MAX ? params.em_max_iter + 1 : INT_MAX;
  if (a.record) record = std::make_unique<TrainingMemory>(a.verbose, most);
  if (record && !Rf_isNull(a.progress)) {
    // Between iterations, on the calling thread: an R error in the function
    // unwinds as host::RUnwind and ends training like any other failure.
    const SEXP function = a.progress;
    record->on_iteration = [function](int iteration, int most_iterations, double seconds) {
      ProgressCall call{function, iteration, most_iterations, seconds};
      host::unwind_protect(call_progress, &call);
    };
  }
  const int iterations = run(model, scratch.path(), start_beta, record.get());
  last_profile = model.profile;
  // The list is built while the directory still exists; ScratchDirectory
  // removes it on the way out, on success and on every error alike.
  if (!a.record) return model_to_list(model, scratch.path());

  SEXP model_list = PROTECT(model_to_list(model, scratch.path()));
  RecordRequest request{model_list, record.get(), iterations, params.supervised == 1};
  SEXP result = host::unwind_protect(build_record, &request);
  UNPROTECT(1);
  return result;
}

SEXP train_call(const TrainArgs& a) {
  if (!Rf_isNewList(a.documents)) host::fatal("documents_ must be a(n) NewList.");
  const int nd = Rf_length(a.documents);
  const std::vector<int> labels = labels_arg(a.labels, nd);

  Params params;
  const TrainingChecks checks{Rf_isNull(a.labels) ? nullptr : &labels};
  read_settings_args(a.settings, params, &checks);
  const std::string parent = model_dir_arg(a.model_dir);

  Corpus corpus;
  read_data_from_R(&corpus, a.documents, nd, labels.data());
  std::vector<std::vector<double>> start_beta;
  const bool given_start = a.given_start;
  if (given_start) start_beta = start_dictionary_arg(a.init_beta, corpus.num_terms, params.ntopics);
  return train_and_return(a, params, parent, given_start ? &start_beta : nullptr,
                          [&](Corvane& model, const std::string& dir,
                              std::vector<std::vector<double>>* start, TrainingOutput* output) {
                            return model.train("random", dir, &corpus, &params, start, output);
                          });
}

// Training over shards that R code holds: the driver keeps a corpus of labels
// only, the shards' documents stay where the calls reach them.
SEXP train_shards_call(const TrainArgs& a, SEXP calls, SEXP shard_docs, SEXP num_terms) {
  if (!Rf_isInteger(shard_docs) || XLENGTH(shard_docs) < 1)
    host::fatal("shard_docs_ must be an Integer vector of one count per shard.");
  std::vector<int> counts(INTEGER(shard_docs), INTEGER(shard_docs) + XLENGTH(shard_docs));
  long long total = 0;
  for (int n : counts) {
    if (n < 0) host::fatal("shard_docs_ must not be negative.");
    total += n;
  }
  if (total > INT_MAX) host::fatal("the shards hold more than %d documents.", INT_MAX);
  const int nd = static_cast<int>(total);
  const std::vector<int> labels = labels_arg(a.labels, nd);
  Params params;
  const TrainingChecks checks{Rf_isNull(a.labels) ? nullptr : &labels};
  read_settings_args(a.settings, params, &checks);
  const std::string parent = model_dir_arg(a.model_dir);
  const int V = integer_arg(num_terms, "num_terms_ must be a length 1 Integer.");
  if (V < 1) host::fatal("num_terms_ must be positive.");
  if (static_cast<double>(V) * params.ntopics >= static_cast<double>(INT_MAX))
    host::fatal("Out of memory! A dictionary of %d terms by %d topics is too large.", V,
                params.ntopics);

  Corpus corpus;
  corpus.docs.resize(static_cast<size_t>(nd));
  for (int d = 0; d < nd; ++d) {
    corpus.docs[d].label = labels[d];
    corpus.docs[d].lossaug_label = -1;
  }
  corpus.num_docs = nd;
  corpus.num_terms = V;
  std::vector<std::vector<double>> start_beta;
  if (a.given_start) start_beta = start_dictionary_arg(a.init_beta, V, params.ntopics);
  RemoteShards shards(calls, counts, params.ntopics);
  return train_and_return(a, params, parent, a.given_start ? &start_beta : nullptr,
                          [&](Corvane& model, const std::string& dir,
                              std::vector<std::vector<double>>* start, TrainingOutput* output) {
                            return model.train("random", dir, shards, &corpus, &params, start,
                                               output);
                          });
}

template <class Call>
SEXP train_entry(Call call) {
  GetRNGstate();  // nothing here draws from R's generator
  return host::guarded_call([&call]() {
    const SvmCallScope svm_state;  // each call starts as the first of a fresh process
    return call();
  });
}

SEXP train_entry(const TrainArgs& args) {
  return train_entry([&args]() { return train_call(args); });
}

}  // namespace

extern "C" SEXP corvaneTrain(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                             SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_,
                             SEXP delta_ell_, SEXP supervised_, SEXP primal_svm_,
                             SEXP var_max_iter_, SEXP convergence_, SEXP em_max_iter_,
                             SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_) {
  return train_entry(
      {documents_,
       labels_,
       {ntopics_, class_num_, initial_c_, lambda_, rho_, nfolds_, delta_ell_, supervised_,
        primal_svm_, var_max_iter_, convergence_, em_max_iter_, em_convergence_, svm_alg_type_},
       model_dir_,
       false,
       R_NilValue});
}

extern "C" SEXP corvaneTrainFromDictionary(SEXP documents_, SEXP labels_, SEXP ntopics_,
                                           SEXP class_num_, SEXP initial_c_, SEXP lambda_,
                                           SEXP rho_, SEXP nfolds_, SEXP delta_ell_,
                                           SEXP supervised_, SEXP primal_svm_, SEXP var_max_iter_,
                                           SEXP convergence_, SEXP em_max_iter_,
                                           SEXP em_convergence_, SEXP svm_alg_type_,
                                           SEXP model_dir_, SEXP init_beta_) {
  return train_entry(
      {documents_,
       labels_,
       {ntopics_, class_num_, initial_c_, lambda_, rho_, nfolds_, delta_ell_, supervised_,
        primal_svm_, var_max_iter_, convergence_, em_max_iter_, em_convergence_, svm_alg_type_},
       model_dir_,
       true,
       init_beta_});
}

extern "C" SEXP corvaneTrainRecord(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                                   SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_,
                                   SEXP delta_ell_, SEXP supervised_, SEXP primal_svm_,
                                   SEXP var_max_iter_, SEXP convergence_, SEXP em_max_iter_,
                                   SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_,
                                   SEXP init_beta_, SEXP verbose_) {
  TrainArgs args{
      documents_,
      labels_,
      {ntopics_, class_num_, initial_c_, lambda_, rho_, nfolds_, delta_ell_, supervised_,
       primal_svm_, var_max_iter_, convergence_, em_max_iter_, em_convergence_, svm_alg_type_},
      model_dir_,
      !Rf_isNull(init_beta_),
      init_beta_};
  args.record = true;
  // A function reports progress in its own way instead of the printed lines.
  if (Rf_isFunction(verbose_)) {
    args.progress = verbose_;
  } else {
    args.verbose = Rf_asLogical(verbose_) == TRUE;
  }
  return train_entry(args);
}

extern "C" SEXP corvaneLastProfile() {
  const char* names[] = {
      "iterations",         "coding_seconds",    "dict_seconds",    "coding_pair_passes",
      "classifier_seconds", "word_code_entries", "word_code_zeros", ""};
  SEXP profile = PROTECT(Rf_mkNamed(REALSXP, names));
  REAL(profile)[0] = last_profile.iterations;
  REAL(profile)[1] = last_profile.coding_seconds;
  REAL(profile)[2] = last_profile.dict_seconds;
  REAL(profile)[3] = static_cast<double>(last_profile.coding_pair_passes);
  REAL(profile)[4] = last_profile.classifier_seconds;
  REAL(profile)[5] = static_cast<double>(last_profile.word_code_entries);
  REAL(profile)[6] = static_cast<double>(last_profile.word_code_zeros);
  UNPROTECT(1);
  return profile;
}

extern "C" SEXP corvaneTrainShards(SEXP calls_, SEXP shard_docs_, SEXP num_terms_, SEXP labels_,
                                   SEXP ntopics_, SEXP class_num_, SEXP initial_c_, SEXP lambda_,
                                   SEXP rho_, SEXP nfolds_, SEXP delta_ell_, SEXP supervised_,
                                   SEXP primal_svm_, SEXP var_max_iter_, SEXP convergence_,
                                   SEXP em_max_iter_, SEXP em_convergence_, SEXP svm_alg_type_,
                                   SEXP model_dir_, SEXP init_beta_, SEXP verbose_) {
  TrainArgs args{
      R_NilValue,
      labels_,
      {ntopics_, class_num_, initial_c_, lambda_, rho_, nfolds_, delta_ell_, supervised_,
       primal_svm_, var_max_iter_, convergence_, em_max_iter_, em_convergence_, svm_alg_type_},
      model_dir_,
      !Rf_isNull(init_beta_),
      init_beta_};
  args.record = true;
  if (Rf_isFunction(verbose_)) {
    args.progress = verbose_;
  } else {
    args.verbose = Rf_asLogical(verbose_) == TRUE;
  }
  return train_entry([&]() { return train_shards_call(args, calls_, shard_docs_, num_terms_); });
}
