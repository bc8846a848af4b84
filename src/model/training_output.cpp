/*
 * Delivers what training reports either to files or to vectors kept in the object. On the file
 * side, word assignments are written between start_word_assignments, which opens their file, and
 * end_word_assignments, which also closes the trace, so no trace line may follow. On the memory
 * side, iterations are numbered by the count of stored trace lines, and documents by the order in
 * which their topics arrive. The base class gives optional events a default: ignored, printed or
 * fatal.
 */
#include "model/training_output.h"

#include <cstdio>
#include <utility>

#include "host/host_io.h"
#include "model/corvane.h"
#include "numeric/vector_ops.h"

TrainingFiles::TrainingFiles(std::string dir)
    : dir_(std::move(dir)), trace_(open_file(dir_ + "/lhood.dat", "w")) {}

void TrainingFiles::trace(const TraceValues& v) {
  // Supervised lines have four columns, the objective without the classifier first; the others
  // have three.
  if (v.supervised) {
    std::fprintf(trace_.get(), "%10.10f\t%10.10f\t%5.5e\t%.5f\n", v.objective_less_svm, v.objective,
                 v.change, v.loss);
  } else {
    std::fprintf(trace_.get(), "%10.10f\t%5.5e\t%.5f\n", v.objective, v.change, v.loss);
  }
  // Flushed per line so that the trace can be followed while training runs.
  std::fflush(trace_.get());
}

void TrainingFiles::checkpoint(Corvane& model, int number, const double* const* theta, int D) {
  const std::string prefix = host::format("%s/%d", dir_.c_str(), number);
  // -1 stands where final_model passes the training time.
  model.save_model(prefix, -1);
  model.save_theta(prefix + ".theta", theta, D, model.num_topics);
}

void TrainingFiles::final_model(Corvane& model, double training_time) {
  model.save_model(dir_ + "/final", training_time);
}

void TrainingFiles::start_word_assignments(int) {
  assignments_ = open_file(dir_ + "/word-assignments.dat", "w");
}

void TrainingFiles::word_assignment(Corvane& model, const Document& doc, double* const* s) {
  model.write_word_assignment(assignments_.get(), &doc, s);
}

void TrainingOutput::iteration_done(Corvane&, const LoopState&, const Corpus&) {}

void TrainingOutput::resume_trace(const std::vector<TraceValues>&) {}

void TrainingOutput::dictionary_step_failed(int, int) {
  host::print("exception in l-bfgs\n");
}

void TrainingMemory::dictionary_step_failed(int iteration, int status) {
  dictionary_failures.push_back(iteration);
  dictionary_statuses.push_back(status);
}

void TrainingMemory::iteration_done(Corvane& model, const LoopState& loop, const Corpus& labels) {
  // Calling an empty std::function would throw, so an unset callback is skipped.
  if (on_iteration_done) on_iteration_done(model, loop, labels);
}

void TrainingOutput::assigned_topics(std::vector<int>) {
  host::fatal("word assignments need the word codes in this process.");
}

void TrainingFiles::end_word_assignments() {
  assignments_.close();
  trace_.close();
}

void TrainingFiles::final_codes(Corvane& model, const double* const* theta, int D) {
  model.save_theta(dir_ + "/train.theta", theta, D, model.num_topics);
}

TrainingMemory::TrainingMemory(bool echo, int max_iterations)
    : echo_(echo), max_iterations_(max_iterations), start_(std::chrono::steady_clock::now()) {}

void TrainingMemory::trace(const TraceValues& values) {
  trace_lines.push_back(values);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Runs once the line is stored but before it is echoed; restored trace lines count, so after 10
  // of them the next iteration is 11.
  if (on_iteration) on_iteration(static_cast<int>(trace_lines.size()), max_iterations_, seconds);
  if (!echo_) return;
  const int i = static_cast<int>(trace_lines.size());
  // Measures the digits of the limit so that the counters line up: a limit of 250 gives width 3.
  const int width = max_iterations_ > 0 ? std::snprintf(nullptr, 0, "%d", max_iterations_) : 4;
  if (max_iterations_ > 0) {
    host::print("iteration %*d of %d", width, i, max_iterations_);
  } else {
    host::print("iteration %4d", i);
  }
  // The first line's change is relative to nothing.
  if (i == 1) {
    host::print("  objective %12.6g  change %9s  %7.1f s", values.objective, "-", seconds);
  } else {
    host::print("  objective %12.6g  change %9.3e  %7.1f s", values.objective, values.change,
                seconds);
  }
  if (max_iterations_ > i) {
    // Mean time per iteration times those left: 30 s after 10 of 25 gives 3 * 15 = 45 s.
    host::print("  (up to %.0f s left)", seconds / i * (max_iterations_ - i));
  }
  if (values.supervised) {
    host::print("  (classifier: %d iterations, %d constraints, objective %.6g, %.1f s)",
                values.classifier_iterations, values.classifier_constraints,
                values.objective - values.objective_less_svm, values.classifier_seconds);
  }
  host::print("\n");
}

void TrainingMemory::start_word_assignments(int D) {
  // Drops the topics of an earlier run, since a document's index is its position here.
  word_topics.clear();
  word_topics.reserve(static_cast<size_t>(D));
}

void TrainingMemory::word_assignment(Corvane& model, const Document& doc, double* const* s) {
  std::vector<int> topics(static_cast<size_t>(doc.length));
  for (int j = 0; j < doc.length; ++j) topics[j] = argmax(s[j], model.num_topics);
  word_topics.push_back(std::move(topics));
}

void TrainingMemory::assigned_topics(std::vector<int> topics) {
  word_topics.push_back(std::move(topics));
}

void TrainingMemory::final_codes(Corvane& model, const double* const* theta, int D) {
  num_docs = D;
  num_topics = model.num_topics;
  codes.resize(static_cast<size_t>(D) * num_topics);
  for (int d = 0; d < D; ++d) {
    // Copied, so the codes outlive theta's rows; with 10 topics, topic 3 of document 2 lands at
    // 23.
    for (int k = 0; k < num_topics; ++k)
      codes[static_cast<size_t>(d) * num_topics + k] = theta[d][k];
  }
}
