// Sparse coding of one document with the dictionary and classifier fixed.
//
// Block coordinate descent on
//   f0 = sum_n [ r_n - c_n ln r_n + gamma |s_n - theta|^2 + rho |s_n|_1 ] + lambda |theta|^2,
//   r_n = eps + sum_k s_nk beta[w_n][k],
// over word codes s_n >= 0 and the document code theta >= 0. Each word-code entry has
// a closed-form update (the non-negative root of a quadratic); theta is rebuilt from
// the word codes once and then carried by increments, so a pass is O(N K) and the
// rates r_n are never recomputed from scratch. A pass codes a few words at a time,
// each one topic behind the one before, so that their chains of dependent updates
// (square root, division) overlap; in a group of four or eight, two words share a
// register, and a group's last steps run with the next group's first
// (coding_updates.h). The arithmetic and its order per value are those of coding
// word after word, so the codes do not depend on the group size. With
// supervision theta is shifted once towards the true class before the passes, and
// the stop test adds the classifier term S to f0. The model is only read and
// nothing is allocated per document (the caller's workspace holds the rates), so
// threads may code different documents at once. Interrupts are checked inside the
// passes, so one long document cannot hold up a stop.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/coding_updates.h"
#include "model/corvane.h"
#include "numeric/vector_ops.h"

namespace {

using coding::positive_part;

enum class Shift { none, primal, dual };

}  // namespace

void Corvane::init_phi(const Document* doc, double** s, double* theta, const Params* params) const {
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

CodingResult Corvane::sparse_coding(const Document* doc, const int& d, const Params* params,
                                    double* theta, double** s) const {
  CodingWorkspace work;
  return sparse_coding(doc, d, params, theta, s, work);
}

CodingResult Corvane::sparse_coding(const Document* doc, const int& d, const Params* params,
                                    double* theta_out, double** s, CodingWorkspace& work) const {
  const int K = num_topics, L = num_labels, N = doc->length;
  if (work.rates.size() < static_cast<size_t>(N)) work.rates.resize(N);
  // theta is updated with every word-topic update: a copy of its own keeps a thread
  // off the cache lines of the codes that other threads update.
  if (work.theta.size() < static_cast<size_t>(K)) work.theta.resize(K);
  double* rate = work.rates.data();
  double* theta = work.theta.data();
  // Eight words fill their registers only with K >= 8 topics; fewer take four.
  const int asked = std::min(std::max(work.group, 1), CodingWorkspace::kMaxGroup);
  const int group = asked == 8 && K < 8 ? 4 : asked;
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

  // f0 at the current codes; result.poisson takes its Poisson part.
  CodingResult result;
  auto objective = [&]() {
    result.poisson = 0;
    double total = 0;
    int n = 0;
    auto add_word = [&](int w, double l2, double l1) {
      const double p = rate[w] - counts[w] * std::log(rate[w]);
      result.poisson += p;
      total += (gamma * l2 + p) + rho * l1;
    };
    for (; n + 4 <= N; n += 4) {
      double l2[4], l1[4];
      coding::word_penalties4(s + n, theta, K, l2, l1);
      for (int g = 0; g < 4; ++g) add_word(n + g, l2[g], l1[g]);
    }
    for (; n < N; ++n) add_word(n, L2Dist(s[n], theta, K), L1Norm(s[n], K));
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

  const coding::Weights coef{gamma, rho};
  const int max_passes = params->var_max_iter;
  const double convergence = params->var_convergence;
  double F = 1.0, R = 1.0, f0 = 0;
  // Wider than the limit, so that the test i <= var_max_iter also fails at INT_MAX.
  std::int64_t i = 0;
  // Without any pass the starting codes are the answer.
  if (max_passes < 0) f0 = objective();
  while (i <= max_passes && (R < 0 || i < 3 || R > convergence)) {
    // Step t of a group updates topic t - g of its word g: word g + 1 takes topic k
    // right after word g has taken it and added its change to theta[k], which is all
    // that topic k of word g + 1 reads. Every value sees the updates of the
    // word-by-word order, in that order.
    auto scalar_steps = [&](coding::WordState* word, int count, int from, int to) {
      for (int t = from; t < to; ++t) {
        const int g_first = t - K + 1 > 0 ? t - K + 1 : 0;
        const int g_last = t < count - 1 ? t : count - 1;
        for (int g = g_first; g <= g_last; ++g)
          coding::update_topic(word[g], t - g, theta, a, coef);
      }
    };
    auto finish = [&](const coding::WordState* word, int first, int count) {
      for (int g = 0; g < count; ++g) {
        const int n = first + g;
        rate[n] = word[g].r;
        // Counted in blocks of words, off the chain of the updates.
        if ((n & 255) == 255) work.checks.note_work(256 * static_cast<std::int64_t>(K));
      }
    };
    // Full groups run two words per register; each group's last steps overlap
    // the next one's first. `open` is the first word of a group whose last steps
    // are still due, or -1.
    const bool registers = (group == 4 || group == 8) && K >= group && gamma != 0;
    coding::WordState groups[2][CodingWorkspace::kMaxGroup];
    int open = -1;
    for (int first = 0, slot = 0; first < N; first += group, slot ^= 1) {
      const int count = std::min(group, N - first);
      coding::WordState* word = groups[slot];
      coding::WordState* before = groups[slot ^ 1];
      for (int g = 0; g < count; ++g) {
        const int n = first + g;
        word[g] = {beta[words[n]].data(), s[n], static_cast<double>(counts[n]), rate[n]};
      }
      if (registers && count == group) {
        if (open >= 0) {
          if (group == 4) {
            coding::update_overlap_steps<2>(before, word, theta, K, a, coef);
          } else {
            coding::update_overlap_steps<4>(before, word, theta, K, a, coef);
          }
          finish(before, open, group);
        } else {
          scalar_steps(word, count, 0, count - 1);
        }
        if (group == 4) {
          coding::update_word_pairs<2>(word, theta, K, a, coef);
        } else {
          coding::update_word_pairs<4>(word, theta, K, a, coef);
        }
        open = first;
        continue;
      }
      if (open >= 0) {
        scalar_steps(before, group, K, K + group - 1);
        finish(before, open, group);
        open = -1;
      }
      if (count == 4 && K >= 4 && gamma != 0) {
        scalar_steps(word, count, 0, 3);
        coding::update_word_pairs<2>(word, theta, K, a, coef);
        scalar_steps(word, count, K, K + 3);
      } else {
        scalar_steps(word, count, 0, K + count - 1);
      }
      finish(word, first, count);
    }
    if (open >= 0) {
      coding::WordState* last = groups[(open / group) & 1];
      scalar_steps(last, group, K, K + group - 1);
      finish(last, open, group);
    }
    // The rest of the pass, and the objective's own cost: a document without
    // words still counts.
    work.checks.note_work((N % 256 + 1) * static_cast<std::int64_t>(K));
    f0 = objective();
    const double f = params->supervised == 1 ? f0 + classifier_term() : f0;
    R = (F - f) / F;
    F = f;
    ++i;
  }
  std::copy(theta, theta + K, theta_out);
  result.objective = f0;
  result.passes = i;
  return result;
}
