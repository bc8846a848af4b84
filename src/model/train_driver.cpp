// The training driver: alternates sparse coding of every document and
// dictionary learning until the relative change of the objective is small,
// reporting the likelihood trace, checkpoints, the final model, the word
// assignments and the final codes through a TrainingOutput (by default the
// files of the scratch model directory). Documents are coded on several
// threads, their results kept per document and added in document order, so
// every output is the same for any thread count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/file.h"
#include "host/host_io.h"
#include "host/timer.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "model/training_codes.h"
#include "model/stop_rule.h"
#include "model/training_output.h"
#include "model/training_resume.h"
#include "numeric/threads.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Documents coded between two interrupt checks.
constexpr int kInterruptStride = 256;
// Documents a thread takes at a time: neighbours share cache lines of the codes.
constexpr int kDocumentsPerChunk = 8;

}  // namespace

// Codes the documents of one corpus in parallel. Each result goes to the slot of its own document,
// so threads share no output element and results must already hold num_docs entries. mu_first is
// added to the local index because sparse_coding picks its row of mu by it: with mu_first 100,
// document 3 uses row 103.
void Corvane::code_documents(const Corpus* corpus, const Params* params, double* const* theta,
                             double** const* s, int mu_first, std::vector<CodingWorkspace>& work,
                             std::vector<CodingResult>& results) const {
  const int D = corpus->num_docs;
  // A pass codes every word of every document in K steps, several times.
  const int threads =
      std::max(1, std::min(threads_for_work(corpus->total_length() * num_topics * 8), D));
  // The workspaces outlive the call and are enlarged only when more threads are used than before.
  // Reserving the longest document's rates here spares the threads from reallocating them while
  // coding.
  if (work.size() < static_cast<size_t>(threads)) {
    const size_t longest = static_cast<size_t>(corpus->max_corpus_length());
    work.resize(static_cast<size_t>(threads));
    for (CodingWorkspace& w : work) w.rates.reserve(longest);
  }
  for (CodingWorkspace& w : work) w.group = coding_group;
  parallel::run(D, threads, kDocumentsPerChunk, [&](const parallel::Worker& worker, int d) {
    CodingWorkspace& mine = work[worker.index()];
    mine.checks.attach(&worker);
    // Worker 0 checks here only if it is the one that draws document 255, 511 and so on; the
    // checker attached above covers the passes within a document.
    if (worker.index() == 0 && d % kInterruptStride == kInterruptStride - 1) worker.check();
    results[d] = sparse_coding(&corpus->docs[d], mu_first + d, params, theta[d], s[d], mine);
  });
}

// Puts a checkpoint's state over a model that is already allocated, so it must run after the model
// is created or loaded. The flat beta holds one row of K values per term, and the size test comes
// before any copying because the loops below index by these sizes. The loss-augmented labels
// return to the documents, where the next coding reads them for the primal shift.
void Corvane::restore(const TrainingResume& resume, Corpus* labels) {
  const size_t K = num_topics, L = num_labels, V = num_terms, D = labels->num_docs;
  if (resume.beta.size() != V * K || resume.eta.size() != K * L || resume.mu.size() != D * L ||
      resume.lossaug.size() != D)
    host::fatal("the checkpoint does not fit this training's sizes.");
  for (size_t w = 0; w < V; ++w)
    std::copy(resume.beta.begin() + w * K, resume.beta.begin() + (w + 1) * K, beta[w].begin());
  eta = resume.eta;
  mu = resume.mu;
  eta_offset = resume.eta_offset;
  svm_objective = resume.svm_objective;
  doc_loss = resume.doc_loss;
  C = resume.C;
  for (size_t d = 0; d < D; ++d) labels->docs[d].lossaug_label = resume.lossaug[d];
}

int Corvane::train(const std::string& start, const std::string& dir, Corpus* corpus, Params* params,
                   std::vector<std::vector<double>>* start_beta, TrainingOutput* output) {
  check_training_size(corpus, params->ntopics, params->class_num);
  std::vector<std::unique_ptr<Shard>> one;
  one.push_back(std::make_unique<Shard>(corpus, params->ntopics, 0));
  LocalShards shards(std::move(one));
  const int iterations = train(start, dir, shards, corpus, params, start_beta, output);
  shards.release_codes();
  return iterations;
}

namespace {

// The model a training starts from: a fresh uniform one, the caller's
// dictionary, or saved files.
void start_model(Corvane& m, const std::string& start, const Corpus& corpus, const Params& params,
                 std::vector<std::vector<double>>* start_beta) {
  const int D = corpus.num_docs;
  if (start_beta != nullptr) {
    m.new_model(D, corpus.num_terms, params.ntopics, params.class_num, params.initial_c);
    m.start_from_dictionary(std::move(*start_beta));
  } else if (start == "random") {
    m.new_model(D, corpus.num_terms, params.ntopics, params.class_num, params.initial_c);
  } else {
    m.load_model(start);
    m.C = params.initial_c;
  }
  m.init_param(&corpus);
}

// The loop's counters and the stop test's value.
struct TrainingLoop {
  int n = 0;  // iterations done
  int checkpoint = 1;
  double r = 1.0;                  // relative change of the last objective
  double previous = 1.0;           // the last objective
  std::vector<double> objectives;  // every objective so far, for the windowed test
  double test = 1.0;
};

TrainingLoop start_loop(const TrainingResume* resume) {
  TrainingLoop loop;
  if (resume == nullptr) return loop;
  loop.n = resume->loop.iterations;
  loop.checkpoint = resume->loop.checkpoint;
  loop.r = resume->loop.change;
  loop.previous = resume->loop.previous;
  for (const TraceValues& line : resume->trace) loop.objectives.push_back(line.objective);
  return loop;
}

// What one iteration gives.
struct IterationTotals {
  double objective = 0;
  double loss = 0;  // the Poisson terms
  double classifier_seconds = 0;
};

// One outer iteration: every document coded, the dictionary learned, and with
// supervision the classifier trained on the new codes.
IterationTotals run_iteration(Corvane& m, DocumentShards& shards, Corpus* corpus, Params* params,
                              std::vector<CodingResult>& results, TrainingOutput& output, int n) {
  const int D = corpus->num_docs;
  IterationTotals totals;
  const auto coding_start = std::chrono::steady_clock::now();
  shards.code(m, *params, *corpus, results.data());
  // Added in document order, as one thread would.
  for (int d = 0; d < D; ++d) {
    totals.objective += results[d].objective;
    totals.loss += results[d].poisson;
    m.profile.coding_pair_passes += results[d].word_passes;
  }
  if (D > 0) m.doc_loss = results[D - 1].poisson;
  m.profile.coding_seconds += seconds_since(coding_start);
  const auto dict_start = std::chrono::steady_clock::now();
  m.dict_learn(shards, params);
  m.profile.dict_seconds += seconds_since(dict_start);
  if (m.last_dictionary.minimiser_status != 0)
    output.dictionary_step_failed(n + 1, m.last_dictionary.minimiser_status);
  if (params->supervised == 1) {
    const auto classifier_start = std::chrono::steady_clock::now();
    shards.train_classifier(m, *params, *corpus);
    if (params->primal_svm == 1) shards.loss_augment(m, *corpus);
    totals.objective += m.svm_objective;
    totals.classifier_seconds = seconds_since(classifier_start);
    m.profile.classifier_seconds += totals.classifier_seconds;
  }
  return totals;
}

TraceValues trace_line(const Corvane& m, bool supervised, const IterationTotals& totals,
                       double change) {
  TraceValues line;
  line.supervised = supervised;
  line.objective_less_svm = supervised ? totals.objective - m.svm_objective : 0.0;
  line.objective = totals.objective;
  line.change = change;
  line.loss = totals.loss;
  if (supervised) {
    line.classifier_seconds = totals.classifier_seconds;
    line.classifier_iterations = m.last_classifier.iterations;
    line.classifier_constraints = m.last_classifier.constraints;
  }
  return line;
}

// After the loop: the classifier of an unsupervised training, the final
// model, the word assignments from a last coding pass and the final codes.
void finish_training(Corvane& m, DocumentShards& shards, Corpus* corpus, Params* params,
                     std::vector<CodingResult>& results, TrainingOutput& output, int t0) {
  const int D = corpus->num_docs;
  if (params->supervised == 0) {
    const auto classifier_start = std::chrono::steady_clock::now();
    shards.train_classifier(m, *params, *corpus);
    m.profile.classifier_seconds += seconds_since(classifier_start);
  }

  shards.gather_coupling(m, *corpus);
  const int t1 = static_cast<int>(get_runtime());
  output.final_model(m, (t1 - t0) / 100.0);

  output.start_word_assignments(D);
  shards.keep_codes();
  shards.code(m, *params, *corpus, results.data());
  double* const* theta = shards.theta();
  if (D > 0) m.doc_loss = results[D - 1].poisson;
  // How sparse the word codes end up: what a sparse storage of them would save.
  shards.word_assignments(m, output, &m.profile.word_code_entries, &m.profile.word_code_zeros);
  for (int d = 0; d < D; ++d) corpus->docs[d].pred_label = m.predict(theta[d]);
  output.end_word_assignments();
  output.final_codes(m, theta, D);
}

}  // namespace

int Corvane::train(const std::string& start, const std::string& dir, DocumentShards& shards,
                   Corpus* corpus, Params* params, std::vector<std::vector<double>>* start_beta,
                   TrainingOutput* output, const TrainingResume* resume) {
  delta_ell = params->delta_ell;
  lambda = params->lambda;
  rho = params->rho;
  gamma = params->lambda;

  const int t0 = static_cast<int>(get_runtime());
  profile = TrainingProfile();
  const int D = corpus->num_docs;
  shards.start(*this, *params);
  if (resume != nullptr) shards.load_codes(resume->codes_dir, resume->loop.iterations);
  double* const* theta = shards.theta();
  start_model(*this, start, *corpus, *params, start_beta);

  model_dir = dir;
  std::vector<CodingResult> results(static_cast<size_t>(D));
  std::unique_ptr<TrainingFiles> files;
  if (output == nullptr) {
    files = std::make_unique<TrainingFiles>(dir);
    output = files.get();
  }
  if (resume != nullptr) {
    restore(*resume, corpus);
    output->resume_trace(resume->trace);
  }
  TrainingLoop loop = start_loop(resume);
  loop.test = stop_window > 1 ? windowed_decrease(loop.objectives, stop_window) : loop.r;
  while ((loop.test < 0 || loop.n <= 2 || loop.test > params->em_convergence) &&
         loop.n <= params->em_max_iter) {
    host::check_interrupt();
    const IterationTotals totals =
        run_iteration(*this, shards, corpus, params, results, *output, loop.n);
    const double objective = totals.objective;
    loop.r = std::fabs(1.0 - objective / loop.previous);
    loop.objectives.push_back(objective);
    loop.test = stop_window > 1 ? windowed_decrease(loop.objectives, stop_window) : loop.r;
    stop_change = loop.test;
    output->trace(trace_line(*this, params->supervised == 1, totals, loop.r));
    if (loop.n != 0 && loop.n % 200 == 0) output->checkpoint(*this, loop.checkpoint, theta, D);
    ++loop.n;
    ++loop.checkpoint;
    profile.iterations = loop.n;
    profile.objective = objective;
    profile.poisson = totals.loss;
    loop.previous = objective;
    output->iteration_done(*this, LoopState{loop.n, loop.checkpoint, loop.r, loop.previous},
                           *corpus);
  }
  finish_training(*this, shards, corpus, params, results, *output, t0);
  return loop.n;
}
