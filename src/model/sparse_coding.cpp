// Sparse coding of one document with the dictionary and classifier fixed.
//
// Block coordinate descent on
//   f0 = sum_n [ r_n - c_n ln r_n + gamma |s_n - theta|^2 + rho |s_n|_1 ] + lambda |theta|^2,
//   r_n = eps + sum_k s_nk beta[w_n][k],
// over word codes s_n >= 0 and the document code theta >= 0. Each word-code entry has
// a closed-form update (the non-negative root of a quadratic); theta is rebuilt from
// the word codes once and then carried by increments, so a pass is O(N K) and the
// rates r_n (term_buf) are never recomputed from scratch. With supervision theta is
// shifted once towards the true class before the passes, and the stop test adds the
// classifier term S to f0. Nothing is allocated per document.
#include <algorithm>
#include <cmath>

#include "model/corvane.h"
#include "numeric/vector_ops.h"

namespace {

// max(x, 0), with a value that is not a number counting as 0.
inline double positive_part(double x) {
  return x > 0 ? x : 0.0;
}

enum class Shift { none, primal, dual };

}  // namespace

void Corvane::init_phi(const Document* doc, double** s, double* theta, const Params* params) {
  const int K = params->ntopics, N = doc->length;
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k) s[n][k] = 1.0 / K;
  const double denom = N * gamma + lambda;
  const double a = denom != 0 ? gamma / denom : 0.0;
  for (int k = 0; k < K; ++k) {
    double sum = 0;
    for (int n = 0; n < N; ++n) sum += s[n][k];
    theta[k] = a * sum;
  }
}

double Corvane::sparse_coding(const Document* doc, const int& d, const Params* params,
                              double* theta, double** s) {
  const int K = num_topics, L = num_labels, N = doc->length;
  if (term_buf.size() < static_cast<size_t>(N)) term_buf.resize(N);
  if (code_buf.size() < static_cast<size_t>(K)) code_buf.resize(K);
  double* rate = term_buf.data();
  double* previous = code_buf.data();
  const int* words = doc->words.data();
  const int* counts = doc->counts.data();

  // theta = a * sum_n s_n minimises lambda|theta|^2 + gamma sum_n |s_n - theta|^2. With
  // N gamma + lambda = 0 every theta is optimal; 0 keeps the codes finite.
  const double denom = N * gamma + lambda;
  const double a = denom != 0 ? gamma / denom : 0.0;
  for (int k = 0; k < K; ++k) theta[k] = 0;
  for (int n = 0; n < N; ++n) {
    const double* b = beta[words[n]].data();
    const double* code = s[n];
    double r = rate_epsilon;
    for (int k = 0; k < K; ++k)
      if (code[k] > 0) {
        r = b[k] * code[k] + r;
        theta[k] = code[k] + theta[k];
      }
    rate[n] = r;
  }
  for (int k = 0; k < K; ++k) theta[k] *= a;

  // Which classifier coupling applies. Labels outside 0..L-1, a model without a
  // classifier, and documents without a row of mu (prediction beyond the training
  // documents) get no shift.
  const int y = doc->label;
  const int y_aug = doc->lossaug_label;
  Shift shift = Shift::none;
  if (params->supervised == 1 && y >= 0 && y < L &&
      eta.size() >= static_cast<size_t>(K) * static_cast<size_t>(L)) {
    if (params->primal_svm == 1) {
      if (y_aug >= 0 && y_aug < L && y_aug != y) shift = Shift::primal;
    } else if (d >= 0 && d < num_docs &&
               mu.size() >= (static_cast<size_t>(d) + 1) * static_cast<size_t>(L)) {
      shift = Shift::dual;
    }
  }
  const double* eta_y = shift == Shift::none ? nullptr : eta.data() + static_cast<size_t>(y) * K;
  const double* eta_aug =
      shift == Shift::primal ? eta.data() + static_cast<size_t>(y_aug) * K : nullptr;
  const double* mu_d = shift == Shift::dual ? mu.data() + static_cast<size_t>(d) * L : nullptr;
  if (shift == Shift::primal) {
    const double b = denom != 0 ? 0.5 * C / denom : 0.0;
    for (int k = 0; k < K; ++k) theta[k] = positive_part((eta_y[k] - eta_aug[k]) * b + theta[k]);
  } else if (shift == Shift::dual) {
    const double b = denom != 0 ? 0.5 / denom : 0.0;
    for (int k = 0; k < K; ++k) {
      for (int j = 0; j < L; ++j)
        theta[k] = (eta_y[k] - eta[static_cast<size_t>(j) * K + k]) * mu_d[j] * b + theta[k];
      theta[k] = positive_part(theta[k]);
    }
  }

  // f0 at the current codes; doc_loss takes its Poisson part.
  auto objective = [&]() {
    doc_loss = 0;
    double total = 0;
    for (int n = 0; n < N; ++n) {
      const double p = rate[n] - counts[n] * std::log(rate[n]);
      doc_loss += p;
      total += (gamma * L2Dist(s[n], theta, K) + p) + rho * L1Norm(s[n], K);
    }
    return lambda * L2Norm(theta, K) + total;
  };
  // The classifier term S of the stop test.
  auto classifier_term = [&]() {
    double S = 0;
    if (shift == Shift::primal) {
      double margin = 0;
      for (int k = 0; k < K; ++k) margin += (eta_aug[k] - eta_y[k]) * theta[k];
      S = C * (delta_ell + margin);
    } else if (shift == Shift::dual) {
      for (int j = 0; j < L; ++j) {
        const double* eta_j = eta.data() + static_cast<size_t>(j) * K;
        double margin = 0;
        for (int k = 0; k < K; ++k) margin += (eta_j[k] - eta_y[k]) * theta[k];
        S += mu_d[j] * ((j == y ? 0.0 : delta_ell) + margin);
      }
    }
    return S;
  };

  const int max_passes = params->var_max_iter;
  const double convergence = params->var_convergence;
  double F = 1.0, R = 1.0, f0 = 0;
  int i = 0;
  // Without any pass the starting codes are the answer.
  if (max_passes < 0) f0 = objective();
  while (i <= max_passes && (R < 0 || i < 3 || R > convergence)) {
    for (int n = 0; n < N; ++n) {
      const double* b = beta[words[n]].data();
      const double c = counts[n];
      double* code = s[n];
      double r = rate[n];
      for (int k = 0; k < K; ++k) {
        const double old = code[k];
        previous[k] = old;
        const double bk = b[k];
        double x;
        if (bk > 1e-30) {
          // Stationary point of (m + x b) - c ln(m + x b) + gamma (x - theta_k)^2 + rho x:
          // 2 gamma b x^2 + q x + (v m - c b) = 0.
          const double m = r - old * bk;
          const double v = rho + bk - 2 * gamma * theta[k];
          const double q = 2 * gamma * m + bk * v;
          if (gamma != 0) {
            // The reciprocal depends on the dictionary only, so it is computed off
            // the chain of rate updates that bounds a pass's speed.
            const double inverse = 1.0 / (4 * gamma * bk);
            const double root = std::sqrt(q * q - 8 * gamma * bk * (v * m - c * bk));
            // With gamma * b > 0 and root >= 0, x1 <= x2, so the larger root is x2's
            // (a NaN root, from a negative discriminant, gives 0 either way).
            const double x2 = (root - q) * inverse;
            x = inverse > 0 ? positive_part(x2)
                            : std::max(positive_part(-(q + root) * inverse), positive_part(x2));
          } else {
            // Without the coupling term the equation is linear.
            x = positive_part((c * bk - v * m) / q);
          }
        } else {
          x = positive_part(theta[k] - rho * 0.5 / gamma);
        }
        code[k] = x;
        r = (x - old) * bk + r;
      }
      rate[n] = r;
      for (int k = 0; k < K; ++k) theta[k] = positive_part(theta[k] + a * (code[k] - previous[k]));
    }
    f0 = objective();
    const double f = params->supervised == 1 ? f0 + classifier_term() : f0;
    R = (F - f) / F;
    F = f;
    ++i;
  }
  last_coding_passes = i;
  return f0;
}
