// Dictionary learning with the codes fixed: minimise the corpus's Poisson term
//   F(beta) = sum_d sum_n ( r_dn - c_dn ln r_dn ),
//   r_dn = eps + sum_{k: s_dnk > 0} s_dnk beta[w_dn][k],
// by L-BFGS steps, projecting every topic column back onto the simplex
// {beta >= 1e-30, sum = 1 + V 1e-30} after each minimiser call. The minimiser's
// last trial point is not evaluated before it is kept, so F may rise now and then:
// training's outer loop tolerates that (a negative relative change never stops it).
// Interrupts are checked before every evaluation and inside evaluations and
// projections, so a stop is honoured quickly at any corpus size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "host/host_io.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "model/simplex_projection.h"
#include "model/term_gradient.h"
#include "numeric/lbfgs.h"
#include "numeric/threads.h"

namespace {

// Terms per range of the gradient pass: enough ranges for any thread count to
// share them evenly, each large enough to outweigh taking it.
constexpr int kGradientRanges = 256;
// Dictionary rows a thread copies at a time.
constexpr int kRowsPerBlock = 512;

// Counts one parallel item's work on a counter of its own: only an item worth a
// check (a block of rows or a column, on a large dictionary) checks for a stop.
void note_item_work(const parallel::Worker& worker, std::int64_t steps) {
  WorkCounter checks;
  checks.attach(&worker);
  checks.note_work(steps);
}

// body(first, last) for blocks of kRowsPerBlock of the V dictionary rows, on several
// threads; each row counts K steps.
template <class Body>
void for_row_blocks(int V, int K, int threads, Body body) {
  const int blocks = (V + kRowsPerBlock - 1) / kRowsPerBlock;
  parallel::run(blocks, threads, 1, [&](const parallel::Worker& worker, int block) {
    const int first = block * kRowsPerBlock, last = std::min(V, first + kRowsPerBlock);
    body(first, last);
    note_item_work(worker, static_cast<std::int64_t>(K) * (last - first));
  });
}

bool index_fits(const TermIndex& index, const Corpus* corpus, int V) {
  const int D = corpus->num_docs;
  if (index.corpus != corpus || index.doc_start.size() != static_cast<size_t>(D) + 1 ||
      index.term_start.size() != static_cast<size_t>(V) + 1)
    return false;
  for (int d = 0; d < D; ++d)
    if (index.doc_start[d + 1] - index.doc_start[d] != corpus->docs[d].length) return false;
  return true;
}

void build_term_index(const Corpus* corpus, int V, TermIndex& index) {
  const int D = corpus->num_docs;
  index.corpus = corpus;
  index.doc_start.assign(static_cast<size_t>(D) + 1, 0);
  for (int d = 0; d < D; ++d) index.doc_start[d + 1] = index.doc_start[d] + corpus->docs[d].length;
  index.term_start.assign(static_cast<size_t>(V) + 1, 0);
  for (const Document& doc : corpus->docs)
    for (int j = 0; j < doc.length; ++j) ++index.term_start[doc.words[j] + 1];
  for (int w = 0; w < V; ++w) index.term_start[w + 1] += index.term_start[w];
  // A stable counting sort: each term's occurrences stay in document order.
  std::vector<std::int64_t> next(index.term_start.begin(), index.term_start.end() - 1);
  index.slot.resize(index.doc_start[D]);
  std::int64_t o = 0;
  for (const Document& doc : corpus->docs)
    for (int j = 0; j < doc.length; ++j) index.slot[o++] = next[doc.words[j]]++;
  // Ranges of about equal work, a term's own row counting as one occurrence.
  index.range_start.assign(1, 0);
  const double total = static_cast<double>(index.doc_start[D] + V);
  for (int w = 0; w < V; ++w) {
    const double done = static_cast<double>(index.term_start[w + 1] + w + 1);
    const double due = static_cast<double>(index.range_start.size()) * total / kGradientRanges;
    if (done >= due && w + 1 < V) index.range_start.push_back(w + 1);
  }
  index.range_start.push_back(V);
}

}  // namespace

// One thread walks the documents, reading the codes in memory order: the gradient
// rows add their occurrences in document order and the Poisson terms go to their
// slots, to be summed by term range as the threaded pass does. False when a slot
// lies outside its word's range (the corpus changed in place): F is then wrong.
bool Corvane::serial_fdf_beta(const Corpus* corpus, double*** s, double* g, double* F_out,
                              DictionaryWorkspace& work) const {
  const int K = num_topics;
  const TermIndex& index = work.terms;
  const size_t n = static_cast<size_t>(K) * num_terms;
  for (size_t i = 0; i < n; ++i) g[i] = 0;
  const std::int64_t occurrences = index.doc_start[corpus->num_docs];
  if (work.slot_poisson.size() < static_cast<size_t>(occurrences))
    work.slot_poisson.resize(occurrences);
  double* poisson = work.slot_poisson.data();
  const std::int64_t* term_start = index.term_start.data();
  bool fits = true;
  std::int64_t o = 0;
  for (int d = 0; d < corpus->num_docs; ++d) {
    const Document& doc = corpus->docs[d];
    for (int j = 0; j < doc.length; ++j, ++o) {
      const int w = doc.words[j];
      const double c = doc.counts[j];
      const double* code = s[d][j];
      const double* b = beta[w].data();
      double r = rate_epsilon;
      for (int k = 0; k < K; ++k)
        if (code[k] > 0) r = r + code[k] * b[k];
      const std::int64_t e = index.slot[o];
      if (e < term_start[w] || e >= term_start[w + 1]) fits = false;
      poisson[e] = r - c * std::log(r);
      const double factor = 1 - c / r;
      double* gw = g + static_cast<size_t>(w) * K;
      for (int k = 0; k < K; ++k)
        if (code[k] > 0) gw[k] = code[k] * factor + gw[k];
      work.checks.note_work(K);
    }
  }
  double F = 0;
  const int ranges = static_cast<int>(index.range_start.size()) - 1;
  for (int range = 0; range < ranges; ++range) {
    double sum = 0;
    const std::int64_t end = index.term_start[index.range_start[range + 1]];
    for (std::int64_t e = index.term_start[index.range_start[range]]; e < end; ++e)
      sum = sum + poisson[e];
    F = F + sum;
  }
  *F_out = F;
  return fits;
}

double Corvane::fdf_beta(const Corpus* corpus, double** /*theta*/, double*** s, double* g) {
  return fdf_beta(corpus, s, g, dictionary_workspace());
}

namespace {

// A parallel item's work counter: the workspace's on the calling thread,
// `helper` on the others.
WorkCounter& counter_of(const parallel::Worker& worker, WorkCounter& main, WorkCounter& helper) {
  WorkCounter& checks = worker.index() == 0 ? main : helper;
  checks.attach(&worker);
  return checks;
}

// Every occurrence's word code and count go to its slot by term. A slot outside
// its word's range means the corpus changed in place since the index was built:
// rebuilt, redone. Within one dictionary step the codes and the corpus stay as
// they are: the slots filled for its first evaluation serve the others.
void fill_slots(const Corpus* corpus, double*** s, int V, bool rebuilt, int threads,
                DictionaryWorkspace& work) {
  TermIndex& index = work.terms;
  const double** slot_codes = work.slot_codes.data();
  double* slot_counts = work.slot_counts.data();
  std::atomic<bool> stale{false};
  auto slot_pass = [&](const parallel::Worker& worker, int d) {
    WorkCounter helper;
    WorkCounter& checks = counter_of(worker, work.checks, helper);
    const Document& doc = corpus->docs[d];
    const std::int64_t first = index.doc_start[d];
    const std::int64_t* term_start = index.term_start.data();
    for (int j = 0; j < doc.length; ++j) {
      const int w = doc.words[j];
      const std::int64_t e = index.slot[first + j];
      if (e < term_start[w] || e >= term_start[w + 1]) {
        stale.store(true, std::memory_order_relaxed);
        continue;
      }
      slot_codes[e] = s[d][j];
      slot_counts[e] = doc.counts[j];
    }
    checks.note_work(doc.length);
  };
  const int D = corpus->num_docs;
  const bool filled = !rebuilt && work.slots_for == s && work.slots_corpus == corpus;
  if (!filled) parallel::run(D, threads, 64, slot_pass);
  if (stale.load()) {
    build_term_index(corpus, V, index);
    parallel::run(D, threads, 64, slot_pass);
  }
}

}  // namespace

double Corvane::fdf_beta(const Corpus* corpus, double*** s, double* g,
                         DictionaryWorkspace& work) const {
  const int K = num_topics, D = corpus->num_docs;
  const int threads = threads_for_work(corpus->total_length() * K * 2);
  TermIndex& index = work.terms;
  const bool rebuilt = !index_fits(index, corpus, num_terms);
  if (rebuilt) build_term_index(corpus, num_terms, index);
  const std::int64_t occurrences = index.doc_start[D];
  if (work.slot_codes.size() < static_cast<size_t>(occurrences)) {
    work.slot_codes.resize(occurrences);
    work.slot_counts.resize(occurrences);
  }
  const int ranges = static_cast<int>(index.range_start.size()) - 1;
  work.range_poisson.assign(static_cast<size_t>(ranges), 0.0);
  if (threads <= 1) {
    double F;
    if (serial_fdf_beta(corpus, s, g, &F, work)) return F;
    build_term_index(corpus, num_terms, index);
    serial_fdf_beta(corpus, s, g, &F, work);
    return F;
  }
  // Outside the runs the counter polls the host directly again.
  struct Detach {
    WorkCounter& counter;
    ~Detach() { counter.attach(nullptr); }
  } detach{work.checks};
  fill_slots(corpus, s, num_terms, rebuilt, threads, work);

  // One pass reads each word code once: a term's rates, Poisson terms and gradient
  // row from its occurrences in document order, terms split into fixed ranges that
  // one thread owns. F adds the ranges' sums in range order, so F and the gradient
  // are the same bits for any thread count.
  const double** slot_codes = work.slot_codes.data();
  const double* slot_counts = work.slot_counts.data();
  parallel::run(ranges, threads, 1, [&](const parallel::Worker& worker, int range) {
    WorkCounter helper;
    WorkCounter& checks = counter_of(worker, work.checks, helper);
    double poisson = 0;
    for (int w = index.range_start[range]; w < index.range_start[range + 1]; ++w) {
      double* gw = g + static_cast<size_t>(w) * K;
      for (int k = 0; k < K; ++k) gw[k] = 0;
      const std::int64_t first = index.term_start[w], n = index.term_start[w + 1] - first;
      poisson = term_gradient::add_term(beta[w].data(), slot_codes + first, slot_counts + first, n,
                                        K, rate_epsilon, gw, poisson);
      checks.note_work(static_cast<std::int64_t>(K) * (n + 1));
    }
    work.range_poisson[range] = poisson;
  });
  double F = 0;
  for (int range = 0; range < ranges; ++range) F = F + work.range_poisson[range];
  return F;
}

void Corvane::project_beta2(double* v, int const& n, double const& z, double const& lo) {
  project_onto_simplex(v, n, z, lo, dictionary_workspace().projection_values);
}

namespace {

// One corpus and its codes, evaluated with the model's own dictionary workspace:
// the form tests and single-corpus callers use.
class CorpusView : public DocumentShards {
 public:
  CorpusView(Corvane& model, const Corpus* corpus, double*** s)
      : model_(model), corpus_(corpus), s_(s) {}
  double* const* theta() override { return nullptr; }
  void start(const Corvane&, const Params&) override {}
  void code(const Corvane&, const Params&, const Corpus&, CodingResult*) override {}
  double evaluate(const Corvane&, double* g) override {
    DictionaryWorkspace& work = *model_.dictionary_work;
    const double F = model_.fdf_beta(corpus_, s_, g, work);
    work.slots_for = s_;
    work.slots_corpus = corpus_;
    return F;
  }
  void train_classifier(Corvane&, const Params&, const Corpus&) override {}
  void loss_augment(const Corvane&, Corpus&) override {}
  void word_assignments(Corvane&, TrainingOutput&, std::int64_t*, std::int64_t*) override {}
  void save_codes(const std::string&, int) override {}
  void load_codes(const std::string&, int) override {}

 private:
  Corvane& model_;
  const Corpus* corpus_;
  double*** s_;
};

}  // namespace

void Corvane::dict_learn(const Corpus* corpus, double** /*theta*/, double*** s,
                         const Params* params, bool /*flag*/) {
  DictionaryWorkspace& work = dictionary_workspace();
  // The slots are kept for this step's evaluations only, however it ends.
  struct ForgetSlots {
    DictionaryWorkspace& work;
    ~ForgetSlots() { work.slots_for = nullptr, work.slots_corpus = nullptr; }
  } forget{work};
  work.slots_for = nullptr;
  CorpusView view(*this, corpus, s);
  dict_learn(view, params);
  if (last_dictionary.minimiser_status != 0) host::print("exception in l-bfgs\n");
}

namespace {

void size_minimiser_workspace(DictionaryWorkspace& work, size_t size, int K,
                              int projection_threads) {
  if (work.beta_flat.size() < size) work.beta_flat.resize(size);
  if (work.beta_grad.size() < size) work.beta_grad.resize(size);
  if (work.lbfgs_diag.size() < size) work.lbfgs_diag.resize(size);
  if (work.columns.size() < static_cast<size_t>(K)) work.columns.resize(K);
  if (work.column_values.size() < static_cast<size_t>(projection_threads))
    work.column_values.resize(projection_threads);
  if (!work.lbfgs_solver) work.lbfgs_solver = std::make_unique<CLBFGSCPP>();
}

// Each topic column of the minimiser's point (work.beta_flat) goes back onto the
// simplex, a column per thread at a time in a buffer of its own (threads
// writing neighbouring entries of beta_flat would share its cache lines); then
// beta's rows and beta_flat take the columns. The columns are taken out a block
// of rows at a time: one column's walk down the whole of beta_flat reads all of
// it, K times over.
void project_topic_columns(std::vector<std::vector<double>>& beta, DictionaryWorkspace& work, int V,
                           int K, int threads, int projection_threads) {
  numeric::UninitializedDoubles& beta_flat = work.beta_flat;
  for (int k = 0; k < K; ++k) work.columns[k].resize(V);
  for_row_blocks(V, K, threads, [&](int first, int last) {
    for (int k = 0; k < K; ++k) {
      double* column = work.columns[k].data();
      for (int w = first; w < last; ++w) column[w] = beta_flat[static_cast<size_t>(w) * K + k];
    }
  });
  parallel::run(K, projection_threads, 1, [&](const parallel::Worker& worker, int k) {
    note_item_work(worker, project_onto_simplex(work.columns[k].data(), V, 1.0, 1e-30,
                                                work.column_values[worker.index()]));
  });
  for_row_blocks(V, K, threads, [&](int first, int last) {
    for (int k = 0; k < K; ++k) {
      const double* column = work.columns[k].data();
      for (int w = first; w < last; ++w) beta[w][k] = column[w];
    }
    for (int w = first; w < last; ++w)
      std::copy(beta[w].begin(), beta[w].end(), beta_flat.begin() + static_cast<size_t>(w) * K);
  });
}

}  // namespace

void Corvane::dict_learn(DocumentShards& shards, const Params* params) {
  last_dictionary = DictionaryReport{};
  const int K = num_topics, V = num_terms;
  const int n = K * V;
  if (n == 0) return;  // an empty vocabulary leaves nothing to learn
  const size_t size = static_cast<size_t>(n);
  DictionaryWorkspace& work = dictionary_workspace();
  // Copies touch each of the K * V entries once; the projection sorts each
  // column of V entries.
  const int threads = threads_for_work(static_cast<std::int64_t>(n));
  const int projection_threads = threads_for_work(static_cast<std::int64_t>(n) * 16);
  size_minimiser_workspace(work, size, K, projection_threads);
  numeric::UninitializedDoubles& beta_flat = work.beta_flat;
  numeric::UninitializedDoubles& beta_grad = work.beta_grad;

  int iflag = 0;
  int iprint[2] = {-1, 0};
  double F_prev = 0.0;
  for (int i = 0;;) {
    host::check_interrupt();
    // Later rounds find beta_flat written with beta's rows by the round before.
    if (i == 0) {
      for_row_blocks(V, K, threads, [&](int first, int last) {
        for (int w = first; w < last; ++w)
          std::copy(beta[w].begin(), beta[w].end(), beta_flat.begin() + static_cast<size_t>(w) * K);
      });
    }
    const double F = shards.evaluate(*this, beta_grad.data());
    // F = 0 gives a ratio that is not a number, which never stops the loop.
    if (std::fabs(F_prev / F - 1) < 1e-4) break;
    try {
      work.lbfgs_solver->lbfgs(n, 5, beta_flat.data(), F, beta_grad.data(), false,
                               work.lbfgs_diag.data(), iprint, 1e-5, 1e-16, &iflag);
    } catch (ExceptionWithIflag* raw) {
      // beta still holds the dictionary of this iteration's start. The caller
      // reports the failure: the training's output, or the written console line.
      std::unique_ptr<ExceptionWithIflag> failure(raw);
      last_dictionary.minimiser_status = failure->iflag != 0 ? failure->iflag : -1;
      break;
    }
    project_topic_columns(beta, work, V, K, threads, projection_threads);
    // On convergence the minimiser returns the point it was just given.
    if (iflag == 0) break;
    if (++i >= params->var_max_iter) break;
    F_prev = F;
  }
}
