// Prediction: code every document with the model fixed and score its code
// with the classifier.
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "model/corvane.h"

namespace {
constexpr int kInterruptStride = 256;
}

void Corvane::predictTest(Corpus* corpus, const Params* params, std::vector<double>* codes) {
  // Words the model never saw count as its last term. They are mapped before
  // anything is sized by the corpus's vocabulary, so one huge id costs no memory.
  if (corpus->num_terms > num_terms) {
    for (Document& doc : corpus->docs) {
      for (int& w : doc.words) {
        if (w >= num_terms) w = num_terms - 1;
      }
    }
    corpus->num_terms = num_terms;
  }
  init_param(corpus);

  const int K = num_topics;
  const int longest = corpus->max_corpus_length();
  std::vector<double> row_values(static_cast<size_t>(longest) * K);
  std::vector<double*> rows(static_cast<size_t>(longest));
  for (int j = 0; j < longest; ++j) rows[j] = row_values.data() + static_cast<size_t>(j) * K;
  std::vector<double> theta_values(static_cast<size_t>(corpus->num_docs) * K);

  for (int d = 0; d < corpus->num_docs; ++d) {
    if (d % kInterruptStride == kInterruptStride - 1) host::check_interrupt();
    Document* doc = &corpus->docs[d];
    double* theta = theta_values.data() + static_cast<size_t>(d) * K;
    const size_t used = static_cast<size_t>(doc->length) * K;
    for (size_t i = 0; i < used; ++i) row_values[i] = 1.0 / K;
    const double f = sparse_coding(doc, d, params, theta, rows.data());

    doc->class_scores.assign(static_cast<size_t>(num_labels > 0 ? num_labels : 0), 0.0);
    for (int j = 0; j < num_labels; ++j) {
      double score = 0;
      for (int k = 0; k < K; ++k) score += eta[static_cast<size_t>(j) * K + k] * theta[k];
      doc->class_scores[j] = score - eta_offset;
    }
    doc->pred_label = best_class(theta);
    doc->likelihood = f;
  }
  if (codes != nullptr) *codes = std::move(theta_values);
}
