// The per-example work of the cutting-plane learners on the package's threads:
// a team of threads kept for one learner run, every example's most violated
// class, and the joint constraint's dense sum.
//
// Invariant: results are bit-identical for any thread count and to the serial
// path (find_most_violated_constraint, add_list_n_ns): each value is computed
// by the same operations in the same order, only different values run at once.
// The bodies allocate nothing through my_malloc, which is not thread-safe.
#ifndef CORVANE_SVM_STRUCT_PARALLEL_SEARCHES_H
#define CORVANE_SVM_STRUCT_PARALLEL_SEARCHES_H

#include <functional>
#include <vector>

#include "numeric/threads.h"
#include "svm_struct/multiclass_model.h"

// The threads of one learner run. parallel::run starts them once; the calling
// thread drives the learner (its serial steps, allocation, output, interrupt
// polls) and the others sleep until it hands out a job. Starting threads for
// every iteration instead costs milliseconds on a many-core machine, more than
// an iteration's searches.
class search_team {
 public:
  using body_type = std::function<void(const parallel::Worker&, int)>;

  // Runs drive(team) on the calling thread with up to `threads` threads in the
  // team (1: no others). An exception of drive ends the team and is rethrown.
  static void run(int threads, const std::function<void(search_team&)>& drive);

  // body(worker, item) for every item in [0, n), `chunk` at a time, on all
  // threads of the team; returns when every item is done and rethrows the first
  // exception of a body (the others stop at their next item). Driver only.
  void for_each(int n, int chunk, const body_type& body);

  struct shared;  // what the threads share, in the .cpp

 private:
  explicit search_team(shared* s) : shared_(s) {}
  shared* shared_;
};

// True when the searches may run on several threads: a linear model with its
// weight vector, and no per-search output (struct_verbosity below 3).
bool searches_can_run_threaded(const structmodel* sm);

// The training set's feature vectors (the first list element of every
// pattern) copied into one array, so that a pass over all examples reads
// memory in order instead of chasing three pointers per example.
struct packed_examples {
  std::vector<word> entries;         // every example's entries and its terminator
  std::vector<size_t> first;         // where example i's entries start
  std::vector<double> factor;        // example i's vector factor
  std::vector<label> truth;          // example i's label
  std::vector<int32_t> truth_class;  // its class, packed for the joint sum's scans
  std::vector<int32_t> largest;      // example i's largest feature number

  explicit packed_examples(sample sample);
};

// classes[j] (out) = the most violated class of example indices[j] (of example
// j when indices is null), j = 0..count-1, with the linear model of sm, as the
// learner's loss type chooses it: the class
// find_most_violated_constraint_slackrescaling / _marginrescaling returns, from
// the same values. losses[j] (out) = loss(y, that class); shares[j] (out,
// unless null) = losses[j] / divisor. Polls for interrupts.
void most_violated_classes(search_team& team, const packed_examples& examples,
                           const int32_t* indices, int32_t count, structmodel* sm,
                           struct_learn_parm* sparm, int32_t* classes, double* losses,
                           double* shares = nullptr, int32_t divisor = 1);

// lhs_n[1..size_psi] += the sum over all examples i of
// s_i Psi(x_i, y_i) - s_i Psi(x_i, classes[i]), s_i = scales[i], every entry
// accumulated in example order with the ybar term first: what add_list_n_ns of
// find_most_violated_constraint's lists gives, example after example. Class
// blocks run on separate threads. Polls for interrupts.
void add_joint_differences(search_team& team, double* lhs_n, const packed_examples& examples,
                           const int32_t* classes, const double* scales, struct_learn_parm* sparm);

#endif
