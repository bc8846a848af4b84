// Prediction: code every document with the model fixed and score its code
// with the classifier.
#include <utility>
#include <vector>

#include "host/host_io.h"
#include "model/corvane.h"

namespace {
constexpr int kInterruptStride = 256;
}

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

void Corvane::code_and_score(Document* doc, int d, const Params* params, double* theta,
                             double** rows) {
  const int K = num_topics;
  for (int j = 0; j < doc->length; ++j)
    for (int k = 0; k < K; ++k) rows[j][k] = 1.0 / K;
  const double f = sparse_coding(doc, d, params, theta, rows);
  doc->class_scores.assign(static_cast<size_t>(num_labels > 0 ? num_labels : 0), 0.0);
  predict_scores(doc->class_scores.data(), theta);
  doc->pred_label = predict(theta);
  doc->likelihood = f;
}

void Corvane::predictTest(Corpus* corpus, const Params* params, std::vector<double>* codes) {
  map_unseen_terms(corpus);
  init_param(corpus);

  const int K = num_topics;
  const int longest = corpus->max_corpus_length();
  std::vector<double> row_values(static_cast<size_t>(longest) * K);
  std::vector<double*> rows(static_cast<size_t>(longest));
  for (int j = 0; j < longest; ++j) rows[j] = row_values.data() + static_cast<size_t>(j) * K;
  std::vector<double> theta_values(static_cast<size_t>(corpus->num_docs) * K);

  for (int d = 0; d < corpus->num_docs; ++d) {
    if (d % kInterruptStride == kInterruptStride - 1) host::check_interrupt();
    code_and_score(&corpus->docs[d], d, params, theta_values.data() + static_cast<size_t>(d) * K,
                   rows.data());
  }
  if (codes != nullptr) *codes = std::move(theta_values);
}
