// Where a training puts what it reports besides the model it leaves in the
// object: a trace line per outer iteration, checkpoints, the final model, each
// document's word assignment and the final document codes.
//
// TrainingFiles writes them into the model directory as the trace, model and
// code files; TrainingMemory keeps them for a caller that would only read the
// files back and delete them, and echoes each trace line as it arrives.
// The driver calls, in order: trace (each iteration; checkpoint after some),
// final_model, start_word_assignments, word_assignment (each document),
// end_word_assignments, final_codes.
#ifndef CORVANE_MODEL_TRAINING_OUTPUT_H
#define CORVANE_MODEL_TRAINING_OUTPUT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "corpus/document.h"
#include "host/file.h"

class Corpus;
class Corvane;
struct LoopState;

// One outer iteration: the objective, its coding part (the objective less the
// classifier's, on supervised lines only), the relative change and the Poisson
// loss; supervised lines also say what the classifier step did.
struct TraceValues {
  bool supervised = false;
  double objective_less_svm = 0;
  double objective = 0;
  double change = 0;
  double loss = 0;
  double classifier_seconds = 0;   // wall time of the step
  int classifier_iterations = 0;   // its cutting-plane iterations
  int classifier_constraints = 0;  // constraints in its final working set
};

class TrainingOutput {
 public:
  virtual ~TrainingOutput() = default;
  virtual void trace(const TraceValues& values) = 0;
  // `number` names the checkpoint; theta holds the D current document codes.
  virtual void checkpoint(Corvane& model, int number, const double* const* theta, int D) = 0;
  virtual void final_model(Corvane& model, double training_time) = 0;
  virtual void start_word_assignments(int D) = 0;
  // s: the document's word codes, one row of num_topics per distinct word.
  virtual void word_assignment(Corvane& model, const Document& doc, double* const* s) = 0;
  // The same from the strongest topic of each word, worked out where the codes are;
  // fatal where the output needs the codes themselves.
  virtual void assigned_topics(std::vector<int> topics);
  // Whether assigned_topics may stand for word_assignment.
  virtual bool takes_assigned_topics() const { return false; }
  virtual void end_word_assignments() = 0;
  virtual void final_codes(Corvane& model, const double* const* theta, int D) = 0;
  // After every outer iteration: where the loop stands, for a checkpoint that a
  // training could resume from; labels holds every document's loss-augmented label.
  virtual void iteration_done(Corvane& model, const LoopState& loop, const Corpus& labels);
  // A resumed training's trace lines before its first iteration.
  virtual void resume_trace(const std::vector<TraceValues>& lines);
  // The dictionary step of `iteration` (from 1) stopped on a minimiser failure with
  // `status` and kept the dictionary it started from. Prints "exception in l-bfgs".
  virtual void dictionary_step_failed(int iteration, int status);
};

// "<dir>/lhood.dat" (created with the object), checkpoints "<dir>/<n>.*",
// "<dir>/final.*", "<dir>/word-assignments.dat" and "<dir>/train.theta".
class TrainingFiles : public TrainingOutput {
 public:
  explicit TrainingFiles(std::string dir);
  void trace(const TraceValues& values) override;
  void checkpoint(Corvane& model, int number, const double* const* theta, int D) override;
  void final_model(Corvane& model, double training_time) override;
  void start_word_assignments(int D) override;
  void word_assignment(Corvane& model, const Document& doc, double* const* s) override;
  // Closes the word assignments, then the trace.
  void end_word_assignments() override;
  void final_codes(Corvane& model, const double* const* theta, int D) override;

 private:
  std::string dir_;
  File trace_;
  File assignments_;
};

// Everything in memory; with echo, each trace line is printed as
// "iteration i of N  objective X  change C  S s  (up to L s left)": N the most
// iterations the loop can run, C "-" on the first line, S seconds since
// construction, L the mean iteration's time over the iterations still allowed;
// supervised lines end with the classifier step's iterations, constraints,
// objective and seconds.
class TrainingMemory : public TrainingOutput {
 public:
  explicit TrainingMemory(bool echo, int max_iterations = 0);
  // Called after each trace line with the iteration (from 1), the most there can
  // be and the seconds since construction; whatever it throws ends training.
  std::function<void(int, int, double)> on_iteration;
  // Called at the end of every outer iteration; whatever it throws ends training.
  std::function<void(Corvane&, const LoopState&, const Corpus&)> on_iteration_done;
  void iteration_done(Corvane& model, const LoopState& loop, const Corpus& labels) override;
  void resume_trace(const std::vector<TraceValues>& lines) override { trace_lines = lines; }
  // Kept for the caller, who says it once; nothing is printed.
  void dictionary_step_failed(int iteration, int status) override;
  void trace(const TraceValues& values) override;
  void checkpoint(Corvane&, int, const double* const*, int) override {}
  void final_model(Corvane&, double) override {}
  void start_word_assignments(int D) override;
  void word_assignment(Corvane& model, const Document& doc, double* const* s) override;
  void assigned_topics(std::vector<int> topics) override;
  bool takes_assigned_topics() const override { return true; }
  void end_word_assignments() override {}
  void final_codes(Corvane& model, const double* const* theta, int D) override;

  std::vector<TraceValues> trace_lines;
  // The iterations whose dictionary step failed, and the minimiser's status in each.
  std::vector<int> dictionary_failures;
  std::vector<int> dictionary_statuses;
  // Per document, the strongest topic (from 0, lowest on ties) of each distinct word.
  std::vector<std::vector<int>> word_topics;
  std::vector<double> codes;  // D x K, document-major
  int num_docs = 0;
  int num_topics = 0;

 private:
  bool echo_;
  int max_iterations_;
  std::chrono::steady_clock::time_point start_;
};

#endif
