// corvaneTrain: checks the seventeen arguments in table order, builds the
// settings and the corpus, trains in a scratch directory, returns the model list.
// corvaneTrainFromDictionary takes the same arguments and a starting dictionary;
// corvaneTrainRecord writes only the classifier's example files: it echoes the
// trace as it grows and returns, beside the model list, the trace, the final
// document codes, the word assignments and the failed dictionary steps from memory.
#include <R.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
#include "model/document_shards.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "model/training_output.h"
#include "model/training_resume.h"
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
  int stop_window = 0;         // the R layer's stop test (Corvane::stop_window)
};

// Carries the arguments through the void pointer that host::unwind_protect passes on.
struct ProgressCall {
  SEXP function;
  int iteration, most;
  double seconds;
};

// Evaluates function(iteration, most, seconds) in the global environment and drops its value. It
// must be called through host::unwind_protect, so that an R error becomes a C++ unwind and the
// destructors between here and the entry routine run.
SEXP call_progress(void* data) {
  const ProgressCall& p = *static_cast<ProgressCall*>(data);
  // Each argument stays protected while the next is allocated.
  SEXP iteration = PROTECT(Rf_ScalarInteger(p.iteration));
  SEXP most = PROTECT(Rf_ScalarInteger(p.most));
  SEXP seconds = PROTECT(Rf_ScalarReal(p.seconds));
  SEXP call = PROTECT(Rf_lang4(p.function, iteration, most, seconds));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(4);
  return R_NilValue;
}

struct RecordRequest {
  SEXP model_list;
  const TrainingMemory* record;
  int iterations;
  bool supervised;     // the trace leads with the objective less the classifier's
  double stop_change;  // the stop test's last value; NA before any
};

// Runs under R_UnwindProtect: R calls and plain reads only.
SEXP build_record(void* data) {
  const RecordRequest& request = *static_cast<RecordRequest*>(data);
  const TrainingMemory& r = *request.record;
  const char* names[] = {
      "model",       "trace", "codes", "iterations", "word_topics", "dictionary_failures",
      "stop_change", ""};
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

  const char* failure_names[] = {"iteration", "status", ""};
  SEXP failures = Rf_mkNamed(VECSXP, failure_names);
  SET_VECTOR_ELT(list, 5, failures);
  const std::vector<int>* columns[] = {&r.dictionary_failures, &r.dictionary_statuses};
  for (int c = 0; c < 2; ++c) {
    SEXP values = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(columns[c]->size()));
    SET_VECTOR_ELT(failures, c, values);
    std::copy(columns[c]->begin(), columns[c]->end(), INTEGER(values));
  }
  SET_VECTOR_ELT(list, 6, Rf_ScalarReal(request.stop_change < 0 ? NA_REAL : request.stop_change));
  UNPROTECT(1);
  return list;
}

// The V x K starting dictionary of R's column-major matrix, as rows; checked in
// full before anything is created.
std::vector<std::vector<double>> start_dictionary_arg(SEXP init_beta, int V, int K) {
  // All of these tests come before the first read of the cells. An integer matrix is refused, not
  // converted.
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
      // The negated comparison catches NaN and NA as well as negative values; isfinite then
      // catches positive infinity.
      if (!(x >= 0) || !std::isfinite(x)) {
        host::fatal("init_beta_ must hold finite, non-negative values.");
      }
      rows[v][k] = x;
      sum += x;
    }
    // Refuses a topic column of zeros. The finite test is needed although each value passed its
    // own: two cells of 1e308 add up to infinity. Without terms there is nothing to sum, so the
    // test is skipped. The values are passed on as given, not rescaled.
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
  // Only the R layer's routines record; the written entry points keep the
  // written working-set solver.
  model.dense_working_set = a.record;
  model.stop_window = a.stop_window;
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
  RecordRequest request{model_list, record.get(), iterations, params.supervised == 1,
                        model.stop_change};
  SEXP result = host::unwind_protect(build_record, &request);
  UNPROTECT(1);
  return result;
}

SEXP train_call(const TrainArgs& a) {
  if (!Rf_isNewList(a.documents)) host::fatal("documents_ must be a(n) NewList.");
  const int nd = Rf_length(a.documents);
  const std::vector<int> labels = labels_arg(a.labels, nd);

  Params params;
  read_settings_args(a.settings, params, SettingChecks::training,
                     Rf_isNull(a.labels) ? nullptr : &labels);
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

// The shards of a training: R functions that reach them elsewhere, or a list of
// every shard's documents, opened here.
std::unique_ptr<DocumentShards> open_shards(SEXP calls, const std::vector<int>& counts,
                                            const std::vector<int>& labels, int V, int K) {
  if (TYPEOF(calls) != VECSXP) host::fatal("calls_ must be a list.");
  SEXP names = Rf_getAttrib(calls, R_NamesSymbol);
  // Only the first name decides: a list that starts with an element called "code" is taken as the
  // functions of remote shards, and any other list as one list of documents per shard.
  if (TYPEOF(names) == STRSXP && XLENGTH(calls) > 0 &&
      std::strcmp(CHAR(STRING_ELT(names, 0)), "code") == 0)
    return std::make_unique<RemoteShards>(calls, counts, K);
  if (XLENGTH(calls) != static_cast<R_xlen_t>(counts.size()))
    host::fatal("calls_ must hold one list of documents per shard.");
  std::vector<std::unique_ptr<Shard>> shards;
  // The position of the shard's first document in the whole training. Counts {3, 2} give shards
  // starting at 0 and 3, and the second one reads its labels from index 3. The caller made the
  // labels as long as the sum of the counts, so the offset stays in range.
  int first = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    SEXP documents = VECTOR_ELT(calls, static_cast<R_xlen_t>(i));
    if (!Rf_isNewList(documents) || Rf_length(documents) != counts[i])
      host::fatal("shard %d must be a list of its %d documents.", static_cast<int>(i) + 1,
                  counts[i]);
    auto corpus = std::make_unique<Corpus>();
    read_data_from_R(corpus.get(), documents, counts[i], labels.data() + first);
    if (corpus->num_terms > V) host::fatal("num_terms_ must exceed every term id of the shards.");
    // Every shard takes the training's term count, even if its own documents use only lower ids,
    // so that all of them fit one dictionary.
    corpus->num_terms = V;
    shards.push_back(std::make_unique<Shard>(std::move(corpus), K, first));
    first += counts[i];
  }
  // The local shards are kept in document order, the order in which the labels were handed out.
  return std::make_unique<LocalShards>(std::move(shards));
}

// Elements are taken by position, not by name: every, save, dir. The shape is tested on each
// access, so the accesses need no check beforehand.
SEXP checkpoint_element(SEXP list, R_xlen_t i) {
  if (TYPEOF(list) != VECSXP || XLENGTH(list) != 3)
    host::fatal("checkpoint_ must hold every, save and dir.");
  return VECTOR_ELT(list, i);
}

// What a checkpoint keeps of a trace line, in this column order.
constexpr int kTraceColumns = 8;

// Pointers to the running training's state, valid only during the checkpoint call. The field
// labels is a whole corpus, read here for its document count and lossaug labels.
struct CheckpointCall {
  SEXP save;
  const Corvane* model;
  const LoopState* loop;
  const Corpus* labels;
  const std::vector<TraceValues>* trace;
};

// Runs under R_UnwindProtect: the state as a list, then save(state).
SEXP call_checkpoint(void* data) {
  const CheckpointCall& c = *static_cast<CheckpointCall*>(data);
  const Corvane& m = *c.model;
  const int K = m.num_topics, V = m.num_terms, D = c.labels->num_docs;
  const char* names[] = {"loop", "beta", "eta", "mu", "classifier", "lossaug", "trace", "qp", ""};
  SEXP state = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP loop = SET_VECTOR_ELT(state, 0, Rf_allocVector(REALSXP, 4));
  REAL(loop)[0] = c.loop->iterations;
  REAL(loop)[1] = c.loop->checkpoint;
  REAL(loop)[2] = c.loop->change;
  REAL(loop)[3] = c.loop->previous;
  SEXP beta = SET_VECTOR_ELT(state, 1, Rf_allocMatrix(REALSXP, K, V));
  for (int w = 0; w < V; ++w)
    std::copy(m.beta[w].begin(), m.beta[w].end(), REAL(beta) + static_cast<size_t>(w) * K);
  SET_VECTOR_ELT(state, 2, real_copy(m.eta));
  SET_VECTOR_ELT(state, 3, real_copy(m.mu));
  SET_VECTOR_ELT(state, 4, real_copy({m.eta_offset, m.svm_objective, m.doc_loss, m.C}));
  SEXP lossaug = SET_VECTOR_ELT(state, 5, Rf_allocVector(INTSXP, D));
  for (int d = 0; d < D; ++d) INTEGER(lossaug)[d] = c.labels->docs[d].lossaug_label;
  const int n = static_cast<int>(c.trace->size());
  SEXP trace = SET_VECTOR_ELT(state, 6, Rf_allocMatrix(REALSXP, n, kTraceColumns));
  for (int i = 0; i < n; ++i) {
    const TraceValues& t = (*c.trace)[i];
    const double row[kTraceColumns] = {t.supervised ? 1.0 : 0.0,
                                       t.objective_less_svm,
                                       t.objective,
                                       t.change,
                                       t.loss,
                                       t.classifier_seconds,
                                       static_cast<double>(t.classifier_iterations),
                                       static_cast<double>(t.classifier_constraints)};
    for (int j = 0; j < kTraceColumns; ++j) REAL(trace)[i + static_cast<R_xlen_t>(j) * n] = row[j];
  }
  const SolverSettings qp = saved_solver_settings();
  SET_VECTOR_ELT(state, 7, real_copy(std::vector<double>(qp.begin(), qp.end())));
  SEXP call = PROTECT(Rf_lang2(c.save, state));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

// Returns the first element with that name. A list without names fails the type test at once and
// ends in host::fatal, which does not return.
SEXP named(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; TYPEOF(names) == STRSXP && i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  host::fatal("resume_ is not a checkpoint of this training: it has no %s.", name);
}

// Type and length must match exactly, so a checkpoint of a training with other sizes is refused.
// The values are copied, so the result does not depend on R's object afterwards.
std::vector<double> reals_of(SEXP list, const char* name, size_t length) {
  SEXP x = named(list, name);
  if (!Rf_isReal(x) || static_cast<size_t>(XLENGTH(x)) != length)
    host::fatal("resume_ is not a checkpoint of this training: its %s do not fit.", name);
  return std::vector<double>(REAL(x), REAL(x) + length);
}

// The state a checkpoint saved, checked against this training's sizes; the QP
// solver's settings go back as they were then.
TrainingResume resume_from_list(SEXP state, int V, int K, int L, int D) {
  if (TYPEOF(state) != VECSXP) host::fatal("resume_ is not a checkpoint of this training.");
  TrainingResume r;
  const std::vector<double> loop = reals_of(state, "loop", 4);
  r.loop = LoopState{static_cast<int>(loop[0]), static_cast<int>(loop[1]), loop[2], loop[3]};
  const std::vector<double> beta = reals_of(state, "beta", static_cast<size_t>(K) * V);
  r.beta = beta;
  r.eta = reals_of(state, "eta", static_cast<size_t>(K) * L);
  r.mu = reals_of(state, "mu", static_cast<size_t>(D) * L);
  const std::vector<double> classifier = reals_of(state, "classifier", 4);
  r.eta_offset = classifier[0];
  r.svm_objective = classifier[1];
  r.doc_loss = classifier[2];
  r.C = classifier[3];
  SEXP lossaug = named(state, "lossaug");
  if (!Rf_isInteger(lossaug) || XLENGTH(lossaug) != D)
    host::fatal("resume_ is not a checkpoint of this training: its labels do not fit.");
  r.lossaug.assign(INTEGER(lossaug), INTEGER(lossaug) + D);
  SEXP trace = named(state, "trace");
  if (!Rf_isReal(trace) || !Rf_isMatrix(trace) || Rf_ncols(trace) != kTraceColumns)
    host::fatal("resume_ is not a checkpoint of this training: its trace does not fit.");
  const int n = Rf_nrows(trace);
  for (int i = 0; i < n; ++i) {
    const auto at = [&](int j) { return REAL(trace)[i + static_cast<R_xlen_t>(j) * n]; };
    TraceValues t;
    t.supervised = at(0) != 0;
    t.objective_less_svm = at(1);
    t.objective = at(2);
    t.change = at(3);
    t.loss = at(4);
    t.classifier_seconds = at(5);
    t.classifier_iterations = static_cast<int>(at(6));
    t.classifier_constraints = static_cast<int>(at(7));
    r.trace.push_back(t);
  }
  r.codes_dir = model_dir_arg(named(state, "dir"));
  const std::vector<double> qp = reals_of(state, "qp", std::tuple_size<SolverSettings>::value);
  SolverSettings saved;
  std::copy(qp.begin(), qp.end(), saved.begin());
  restore_solver_settings(saved);
  return r;
}

// Training over shards that R code holds: the driver keeps a corpus of labels
// only, the shards' documents stay where the calls reach them.
SEXP train_shards_call(const TrainArgs& a, SEXP calls, SEXP shard_docs, SEXP num_terms,
                       SEXP checkpoint, SEXP resume_state) {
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
  read_settings_args(a.settings, params, SettingChecks::training,
                     Rf_isNull(a.labels) ? nullptr : &labels);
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
  std::unique_ptr<DocumentShards> shards = open_shards(calls, counts, labels, V, params.ntopics);
  std::unique_ptr<TrainingResume> resume;
  if (!Rf_isNull(resume_state)) {
    resume = std::make_unique<TrainingResume>(
        resume_from_list(resume_state, V, params.ntopics, params.class_num, nd));
  }
  int every = 0;
  SEXP save = R_NilValue;
  std::string checkpoint_dir;
  if (!Rf_isNull(checkpoint)) {
    every = integer_arg(checkpoint_element(checkpoint, 0),
                        "checkpoint_ must hold every, save and dir.");
    save = checkpoint_element(checkpoint, 1);
    checkpoint_dir = model_dir_arg(checkpoint_element(checkpoint, 2));
    if (every < 1 || !Rf_isFunction(save))
      host::fatal("checkpoint_ must hold every, save and dir.");
  }
  return train_and_return(
      a, params, parent, a.given_start ? &start_beta : nullptr,
      [&](Corvane& model, const std::string& dir, std::vector<std::vector<double>>* start,
          TrainingOutput* output) {
        TrainingMemory* memory = dynamic_cast<TrainingMemory*>(output);
        if (every > 0 && memory != nullptr) {
          DocumentShards* held = shards.get();
          memory->on_iteration_done = [every, save, memory, held, &checkpoint_dir, &corpus](
                                          Corvane& m, const LoopState& loop, const Corpus& labels) {
            if (loop.iterations % every != 0) return;
            // The shards' files first: the driver's state, written last, makes the
            // checkpoint whole. It holds the duals and labels the shards keep.
            held->save_codes(checkpoint_dir, loop.iterations);
            held->gather_coupling(m, corpus);
            CheckpointCall call{save, &m, &loop, &labels, &memory->trace_lines};
            host::unwind_protect(call_checkpoint, &call);
          };
        }
        return model.train("random", dir, *shards, &corpus, &params, start, output, resume.get());
      });
}

// The common frame of the training routines. The scope object lives inside the guarded call, so
// its destructor also runs when training ends by an exception.
template <class Call>
SEXP train_entry(Call call) {
  GetRNGstate();  // nothing here draws from R's generator
  return host::guarded_call([&call]() {
    const SvmCallScope svm_state;  // each call starts as the first of a fresh process
    return call();
  });
}

// A TrainArgs picks this overload over the template, because a non-template function wins an equal
// match. So does a braced list, from which Call cannot be deduced.
SEXP train_entry(const TrainArgs& args) {
  return train_entry([&args]() { return train_call(args); });
}

// The record routines: a function reports progress in its own way instead of
// the printed lines.
void record_with_progress(TrainArgs& args, SEXP verbose, SEXP stop_window) {
  args.record = true;
  args.stop_window = integer_arg(stop_window, "stop_window_ must be a length 1 Integer.");
  if (Rf_isFunction(verbose)) {
    args.progress = verbose;
  } else {
    args.verbose = Rf_asLogical(verbose) == TRUE;
  }
}

}  // namespace

extern "C" SEXP corvaneTrain(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                             SEXP model_dir_) {
  return train_entry({documents_, labels_, CORVANE_SETTING_ARGS, model_dir_, false, R_NilValue});
}

extern "C" SEXP corvaneTrainFromDictionary(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                                           SEXP model_dir_, SEXP init_beta_) {
  return train_entry({documents_, labels_, CORVANE_SETTING_ARGS, model_dir_, true, init_beta_});
}

extern "C" SEXP corvaneTrainRecord(SEXP documents_, SEXP labels_ CORVANE_SETTING_PARAMETERS,
                                   SEXP model_dir_, SEXP init_beta_, SEXP verbose_,
                                   SEXP stop_window_) {
  TrainArgs args{documents_, labels_, CORVANE_SETTING_ARGS, model_dir_, !Rf_isNull(init_beta_),
                 init_beta_};
  record_with_progress(args, verbose_, stop_window_);
  return train_entry(args);
}

extern "C" SEXP corvaneLastProfile() {
  return host::guarded_call([]() {
    return host::r_objects([]() {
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
    });
  });
}

extern "C" SEXP corvaneTrainShards(SEXP calls_, SEXP shard_docs_, SEXP num_terms_,
                                   SEXP labels_ CORVANE_SETTING_PARAMETERS, SEXP model_dir_,
                                   SEXP init_beta_, SEXP verbose_, SEXP checkpoint_, SEXP resume_,
                                   SEXP stop_window_) {
  TrainArgs args{R_NilValue, labels_, CORVANE_SETTING_ARGS, model_dir_, !Rf_isNull(init_beta_),
                 init_beta_};
  record_with_progress(args, verbose_, stop_window_);
  return train_entry([&]() {
    return train_shards_call(args, calls_, shard_docs_, num_terms_, checkpoint_, resume_);
  });
}
