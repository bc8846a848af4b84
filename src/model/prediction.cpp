// Prediction: code every document with the model fixed and score its code
// with the classifier. Documents are shared among threads, the longest first, so
// that no thread is left with a long one at the end; each is coded by one thread
// alone, so the scores depend neither on the thread count nor on the order.
#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "model/corvane.h"
#include "numeric/threads.h"

namespace {
constexpr int kInterruptStride = 256;
// Documents a thread takes at a time.
constexpr int kDocumentsPerChunk = 2;
}  // namespace

// They are mapped before anything is sized by the corpus's vocabulary, so one huge
// id costs no memory.
void Corvane::map_unseen_terms(Corpus* corpus) const {
  if (corpus->num_terms <= num_terms) return;
  for (Document& doc : corpus->docs) {
    for (int& w : doc.words) {
      if (w >= num_terms) w = num_terms - 1;
    }
  }
  corpus->num_terms = num_terms;
}

double Corvane::code_and_score(Document* doc, int d, const Params* params, double* theta,
                               double** rows, CodingWorkspace& work) const {
  const int K = num_topics;
  for (int j = 0; j < doc->length; ++j)
    for (int k = 0; k < K; ++k) rows[j][k] = 1.0 / K;
  const CodingResult result = sparse_coding(doc, d, params, theta, rows, work);
  doc->class_scores.assign(static_cast<size_t>(num_labels > 0 ? num_labels : 0), 0.0);
  predict_scores(doc->class_scores.data(), theta);
  doc->pred_label = predict(theta);
  doc->likelihood = result.objective;
  return result.poisson;
}

void Corvane::predictTest(Corpus* corpus, const Params* params, std::vector<double>* codes,
                          std::vector<double>* losses) {
  map_unseen_terms(corpus);
  init_param(corpus);

  const int K = num_topics, D = corpus->num_docs;
  const int longest = corpus->max_corpus_length();
  // A pass codes every word of every document in K steps, several times.
  const int threads =
      std::max(1, std::min(threads_for_work(corpus->total_length() * num_topics * 8), D));
  // Each thread codes into word-code rows of its own.
  struct ThreadRows {
    std::vector<double> values;
    std::vector<double*> rows;
    CodingWorkspace work;
  };
  std::vector<ThreadRows> per_thread(static_cast<size_t>(threads));
  for (ThreadRows& t : per_thread) {
    t.values.resize(static_cast<size_t>(longest) * K);
    t.rows.resize(static_cast<size_t>(longest));
    for (int j = 0; j < longest; ++j) t.rows[j] = t.values.data() + static_cast<size_t>(j) * K;
    t.work.rates.resize(static_cast<size_t>(longest));
    t.work.group = coding_group;
  }
  std::vector<double> theta_values(static_cast<size_t>(D) * K);
  std::vector<double> poisson(static_cast<size_t>(D));
  std::vector<int> order(static_cast<size_t>(D));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return corpus->docs[a].length > corpus->docs[b].length; });

  parallel::run(D, threads, kDocumentsPerChunk, [&](const parallel::Worker& worker, int item) {
    const int d = order[item];
    ThreadRows& mine = per_thread[worker.index()];
    mine.work.checks.attach(&worker);
    if (worker.index() == 0 && item % kInterruptStride == kInterruptStride - 1) worker.check();
    poisson[d] = code_and_score(&corpus->docs[d], d, params,
                                theta_values.data() + static_cast<size_t>(d) * K, mine.rows.data(),
                                mine.work);
  });
  if (D > 0) doc_loss = poisson[D - 1];
  if (codes != nullptr) *codes = std::move(theta_values);
  if (losses != nullptr) *losses = std::move(poisson);
}
