// The classifier's scoring helpers: score_j(theta) = sum_k eta[j*K + k] theta_k
// - eta_offset. Every argmax scans the classes upward and replaces only on a
// strictly larger value, so the lowest class wins ties.
#include "model/corvane.h"

namespace {

double class_score(const std::vector<double>& eta, int K, int j, const double* theta,
                   double offset) {
  const double* weights = eta.data() + static_cast<size_t>(j) * K;
  double score = 0;
  for (int k = 0; k < K; ++k) score += weights[k] * theta[k];
  return score - offset;
}

}  // namespace

void Corvane::predict_scores(double* scores, const double* theta) const {
  for (int j = 0; j < num_labels; ++j)
    scores[j] = class_score(eta, num_topics, j, theta, eta_offset);
}

int Corvane::predict(const double* theta) const {
  int best = -1;
  double best_score = 0;
  for (int j = 0; j < num_labels; ++j) {
    const double score = class_score(eta, num_topics, j, theta, eta_offset);
    if (best < 0 || score > best_score) {
      best = j;
      best_score = score;
    }
  }
  return best;
}

void Corvane::loss_aug_predict(Document* doc, const double* theta) const {
  int best = -1;
  double best_score = 0;
  for (int j = 0; j < num_labels; ++j) {
    const double score = class_score(eta, num_topics, j, theta, eta_offset) + loss(doc->label, j);
    if (best < 0 || score > best_score) {
      best = j;
      best_score = score;
    }
  }
  doc->lossaug_label = best;
}

double Corvane::loss(const int& a, const int& b) const {
  return a == b ? 0.0 : delta_ell;
}
