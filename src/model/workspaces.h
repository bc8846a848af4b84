// Work buffers of the model's long loops, kept apart from the model itself so that
// several threads can code documents with one read-only model: every thread owns a
// CodingWorkspace, and dictionary learning owns one DictionaryWorkspace.
#ifndef CORVANE_MODEL_WORKSPACES_H
#define CORVANE_MODEL_WORKSPACES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corpus/corpus.h"
#include "host/host_io.h"
#include "numeric/threads.h"
#include "numeric/uninitialized.h"

class CLBFGSCPP;

// What coding one document gives besides its codes.
struct CodingResult {
  double objective = 0;          // f0 of the last pass (without the classifier term)
  double poisson = 0;            // its Poisson part, sum_n r_n - c_n ln r_n
  std::int64_t passes = 0;       // passes made
  std::int64_t word_passes = 0;  // passes times the document's distinct words (training)
};

// Word-topic updates (or comparable steps) between two interrupt checks: one document
// or one dictionary evaluation can take minutes, and the check must stay cheap next
// to the work between two of them.
constexpr std::int64_t kWorkPerCheck = 1 << 13;

// Counts work and checks for a stop every kWorkPerCheck steps: the calling thread
// polls the host, a helper thread of a parallel run only its stop flag.
class WorkCounter {
 public:
  void attach(const parallel::Worker* worker) { worker_ = worker; }
  void note_work(std::int64_t steps) {
    since_check_ += steps;
    if (since_check_ >= kWorkPerCheck) {
      since_check_ = 0;
      check();
    }
  }
  void check() const {
    if (worker_ != nullptr) {
      worker_->check();
    } else {
      host::check_interrupt();
    }
  }

 private:
  const parallel::Worker* worker_ = nullptr;  // null: the calling thread, outside a run
  std::int64_t since_check_ = 0;
};

struct CodingWorkspace {
  // Words whose update chains are interleaved in one pass (at most; see
  // sparse_coding.cpp); 1 codes word by word.
  static constexpr int kDefaultGroup = 16;
  static constexpr int kMaxGroup = 16;

  std::vector<double> rates;  // r_n of the document being coded
  std::vector<double> theta;  // its document code while being coded
  // Its groups of words laid out by step for the four-lane kernel (sparse_coding.cpp).
  std::vector<double> layout_b, layout_codes, layout_counts, layout_rates, layout_theta;
  std::vector<double> layout_l2, layout_l1;  // the grouped words' penalties
  int group = kDefaultGroup;
  WorkCounter checks;
};

// The corpus's word occurrences (d, j), numbered in document order, and their slots
// when grouped by term, document order kept within a term: one thread then sums a
// term's gradient row in the order of a plain pass over the documents.
struct TermIndex {
  const Corpus* corpus = nullptr;        // the corpus it was built for
  std::vector<std::int64_t> doc_start;   // D + 1: first occurrence of each document
  std::vector<std::int64_t> term_start;  // V + 1: first slot of each term
  std::vector<std::int64_t> slot;        // slot of each occurrence
  std::vector<int> range_start;          // term ranges of about equal work
};

struct DictionaryWorkspace {
  DictionaryWorkspace();
  ~DictionaryWorkspace();
  DictionaryWorkspace(const DictionaryWorkspace&) = delete;
  DictionaryWorkspace& operator=(const DictionaryWorkspace&) = delete;

  // Written on the threads before they are read (sized, not cleared).
  numeric::UninitializedDoubles beta_flat;   // beta as one vector, w*K + k
  numeric::UninitializedDoubles beta_grad;   // gradient, same layout
  numeric::UninitializedDoubles lbfgs_diag;  // diagonal and line-search work array of the minimiser
  std::unique_ptr<CLBFGSCPP> lbfgs_solver;
  std::vector<std::vector<double>> columns;        // per thread: the topic column it projects
  std::vector<std::vector<double>> column_values;  // per thread: that projection's work list
  std::vector<double> projection_values;           // work list of project_beta2
  TermIndex terms;
  std::vector<const double*> slot_codes;  // per slot: the occurrence's word code
  std::vector<double> slot_counts;        // per slot: the occurrence's count
  std::vector<double> range_poisson;      // per term range: its sum of r - c ln r
  std::vector<double> slot_poisson;       // per slot: r - c ln r (one thread)
  // The codes and corpus the slots hold, while one dictionary step runs.
  double*** slots_for = nullptr;
  const Corpus* slots_corpus = nullptr;
  WorkCounter checks;
};

#endif
