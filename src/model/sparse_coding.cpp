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
// register, in a group of 12 or 16 (with AVX, the words laid out by step) four, and a
// group's last steps run with the next group's first (coding_updates.h). The arithmetic and its
// order per value are those of coding word after word, so the codes do not depend on the group
// size. With supervision theta is shifted once towards the true class before the
// passes, and the stop test adds the classifier term S to f0. The model is only read
// and nothing is allocated per document (the caller's workspace holds the rates), so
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

// The classifier coupling of one document and the rows of eta and mu it reads.
struct Coupling {
  Shift shift = Shift::none;
  int label = -1;
  const double* eta_y = nullptr;    // the true class's weights
  const double* eta_aug = nullptr;  // the loss-augmented class's (primal)
  const double* mu_d = nullptr;     // the document's dual variables (dual)
};

// Labels outside 0..L-1, a model without a classifier, and documents without a row of
// mu (prediction beyond the training documents) get no shift.
Coupling coupling_of(const Corvane& model, const Document* doc, int d, const Params* params) {
  const int K = model.num_topics, L = model.num_labels;
  const int y = doc->label, y_aug = doc->lossaug_label;
  Coupling coupling;
  coupling.label = y;
  if (params->supervised != 1 || y < 0 || y >= L ||
      model.eta.size() < static_cast<size_t>(K) * static_cast<size_t>(L))
    return coupling;
  if (params->primal_svm == 1) {
    if (y_aug >= 0 && y_aug < L && y_aug != y) coupling.shift = Shift::primal;
  } else if (d >= 0 && d < model.num_docs &&
             model.mu.size() >= (static_cast<size_t>(d) + 1) * static_cast<size_t>(L)) {
    coupling.shift = Shift::dual;
  }
  if (coupling.shift == Shift::none) return coupling;
  coupling.eta_y = model.eta.data() + static_cast<size_t>(y) * K;
  if (coupling.shift == Shift::primal) {
    coupling.eta_aug = model.eta.data() + static_cast<size_t>(y_aug) * K;
  } else {
    coupling.mu_d = model.mu.data() + static_cast<size_t>(d) * L;
  }
  return coupling;
}

// theta = a * sum_n s_n (the minimiser of lambda|theta|^2 + gamma sum_n |s_n - theta|^2)
// and the rates, from the positive entries of the word codes.
void code_from_words(const Corvane& model, const Document* doc, double* const* s, double a,
                     double* theta, double* rate) {
  const int K = model.num_topics, N = doc->length;
  for (int k = 0; k < K; ++k) theta[k] = 0;
  for (int n = 0; n < N; ++n) {
    const double* b = model.beta[doc->words[n]].data();
    const double* code = s[n];
    double r = model.rate_epsilon;
    for (int k = 0; k < K; ++k)
      if (code[k] > 0) {
        r = b[k] * code[k] + r;
        theta[k] = code[k] + theta[k];
      }
    rate[n] = r;
  }
  for (int k = 0; k < K; ++k) theta[k] *= a;
}

// Moves theta once towards the true class; the passes keep the shift, as they change
// theta only by increments.
void shift_towards_class(const Corvane& model, const Coupling& coupling, double denom,
                         double* theta) {
  const int K = model.num_topics, L = model.num_labels;
  if (coupling.shift == Shift::primal) {
    const double b = denom != 0 ? 0.5 * model.C / denom : 0.0;
    for (int k = 0; k < K; ++k)
      theta[k] = positive_part((coupling.eta_y[k] - coupling.eta_aug[k]) * b + theta[k]);
  } else if (coupling.shift == Shift::dual) {
    const double b = denom != 0 ? 0.5 / denom : 0.0;
    for (int k = 0; k < K; ++k) {
      for (int j = 0; j < L; ++j)
        theta[k] =
            (coupling.eta_y[k] - model.eta[static_cast<size_t>(j) * K + k]) * coupling.mu_d[j] * b +
            theta[k];
      theta[k] = positive_part(theta[k]);
    }
  }
}

// The classifier term S of the stop test.
double classifier_term(const Corvane& model, const Coupling& coupling, const double* theta) {
  const int K = model.num_topics, L = model.num_labels;
  double S = 0;
  if (coupling.shift == Shift::primal) {
    double margin = 0;
    for (int k = 0; k < K; ++k) margin += (coupling.eta_aug[k] - coupling.eta_y[k]) * theta[k];
    S = model.C * (model.delta_ell + margin);
  } else if (coupling.shift == Shift::dual) {
    for (int j = 0; j < L; ++j) {
      const double* eta_j = model.eta.data() + static_cast<size_t>(j) * K;
      double margin = 0;
      for (int k = 0; k < K; ++k) margin += (eta_j[k] - coupling.eta_y[k]) * theta[k];
      S += coupling.mu_d[j] * ((j == coupling.label ? 0.0 : model.delta_ell) + margin);
    }
  }
  return S;
}

// The document's first words in groups of 12 or 16 for coding::code_quad_groups
// (four words to an AVX register), laid out in the workspace by step; the words
// after the last full group stay in their rows. Three registers suit small K, where
// a group's first and last steps weigh more, four large K.
class QuadLayout {
 public:
  // Groups only where the kernel applies: AVX, K at least a group and gamma != 0.
  QuadLayout(const Corvane& model, const Document* doc, int asked, CodingWorkspace& work)
      : K_(model.num_topics),
        quads_(K_ >= 48 ? 4 : 3),
        size_(4 * quads_),
        groups_(asked >= size_ && model.gamma != 0 && K_ >= size_ && avx() ? doc->length / size_
                                                                           : 0),
        block_(static_cast<size_t>(K_ + size_ - 1) * size_),
        work_(work) {}

  int words() const { return groups_ * size_; }

  // Copies the codes, dictionary rows, counts and rates of the grouped words in.
  void load(const Corvane& model, const Document* doc, double* const* s, const double* rate) {
    if (groups_ == 0) return;
    const size_t blocks = static_cast<size_t>(groups_) + 1;
    work_.layout_b.resize(blocks * block_);
    work_.layout_codes.resize(blocks * block_);
    work_.layout_counts.resize(blocks * size_);
    work_.layout_rates.resize(blocks * size_);
    work_.layout_l2.resize(words());
    work_.layout_l1.resize(words());
    // Filler: a word of count 1 on an entry of 0.5 with code 0 at rate 1 keeps every
    // value it meets finite.
    std::fill(work_.layout_b.begin(), work_.layout_b.begin() + blocks * block_, 0.5);
    std::fill(work_.layout_codes.begin(), work_.layout_codes.begin() + blocks * block_, 0.0);
    std::fill(work_.layout_counts.begin(), work_.layout_counts.begin() + blocks * size_, 1.0);
    std::fill(work_.layout_rates.begin(), work_.layout_rates.begin() + blocks * size_, 1.0);
    for (int n = 0; n < words(); ++n) {
      const double* b = model.beta[doc->words[n]].data();
      const double* code = s[n];
      double* b_out = work_.layout_b.data() + entry(n);
      double* code_out = work_.layout_codes.data() + entry(n);
      for (int k = 0; k < K_; ++k) {
        b_out[static_cast<size_t>(k) * size_] = b[k];
        code_out[static_cast<size_t>(k) * size_] = code[k];
      }
      work_.layout_counts[slot(n)] = doc->counts[n];
      work_.layout_rates[slot(n)] = rate[n];
    }
  }

  // One pass over the grouped words; their rates go back to `rate` for the objective.
  void pass(double* theta, double a, coding::Weights coef, double* rate) {
    if (groups_ == 0) return;
#if CORVANE_CODING_AVX
    const coding::QuadGroups groups = laid_out_groups();
    if (quads_ == 4) {
      coding::code_quad_groups<4>(groups, theta, K_, a, coef);
    } else {
      coding::code_quad_groups<3>(groups, theta, K_, a, coef);
    }
#else
    (void)theta, (void)a, (void)coef;
#endif
    for (int n = 0; n < words(); ++n) rate[n] = work_.layout_rates[slot(n)];
    work_.checks.note_work(static_cast<std::int64_t>(words()) * K_);
  }

  // |s_n - theta|^2 and the L1 norm of s_n of the grouped words, as word_penalties4
  // sums them, by word.
  void penalties(const double* theta, double* l2, double* l1) {
#if CORVANE_CODING_AVX
    const int Q = quads_;
    work_.layout_theta.resize(static_cast<size_t>(K_ + size_ + Q) * 4);
    double* steps = work_.layout_theta.data();
    for (int u = 1 - Q; u <= K_ + size_ - 2; ++u)
      for (int i = 0; i < 4; ++i) {
        const int k = u - Q * i;
        steps[4 * (u + Q - 1) + i] = k >= 0 && k < K_ ? theta[k] : 0.0;
      }
    const coding::QuadGroups groups = laid_out_groups();
    double by_slot[2][CodingWorkspace::kMaxGroup];
    for (int group = 0; group < groups_; ++group) {
      if (Q == 4) {
        coding::quad_penalties<4>(groups, group, steps, K_, by_slot[0], by_slot[1]);
      } else {
        coding::quad_penalties<3>(groups, group, steps, K_, by_slot[0], by_slot[1]);
      }
      for (int g = 0; g < size_; ++g) {
        l2[group * size_ + g] = by_slot[0][slot_in_group(g)];
        l1[group * size_ + g] = by_slot[1][slot_in_group(g)];
      }
    }
#else
    (void)theta, (void)l2, (void)l1;
#endif
  }

  // Copies the codes back into the rows.
  void store(double* const* s) const {
    for (int n = 0; n < words(); ++n) {
      const double* code_in = work_.layout_codes.data() + entry(n);
      for (int k = 0; k < K_; ++k) s[n][k] = code_in[static_cast<size_t>(k) * size_];
    }
  }

 private:
  static bool avx() {
#if CORVANE_CODING_AVX
    return coding::avx_available();
#else
    return false;
#endif
  }
#if CORVANE_CODING_AVX
  coding::QuadGroups laid_out_groups() const {
    return coding::QuadGroups{work_.layout_b.data(),
                              work_.layout_codes.data(),
                              work_.layout_counts.data(),
                              work_.layout_rates.data(),
                              groups_,
                              block_};
  }
#endif
  // Word g of a group sits in slot 4 (g mod Q) + g / Q of a step.
  size_t slot_in_group(int g) const {
    return 4 * (g % quads_) + g / quads_;
  }
  size_t slot(int n) const {
    return static_cast<size_t>(n / size_) * size_ + slot_in_group(n % size_);
  }
  // Word n's topic 0, taken at step g of its group.
  size_t entry(int n) const {
    const int g = n % size_;
    return static_cast<size_t>(n / size_) * block_ + static_cast<size_t>(g) * size_ +
           slot_in_group(g);
  }

  const int K_;
  const int quads_;
  const int size_;
  const int groups_;
  const size_t block_;
  CodingWorkspace& work_;
};

// f0 at the current codes; *poisson takes its Poisson part.
double coding_objective(const Corvane& model, const Document* doc, double* const* s,
                        QuadLayout& layout, CodingWorkspace& work, double* theta,
                        const double* rate, double* poisson) {
  const int K = model.num_topics, N = doc->length;
  const int* counts = doc->counts.data();
  *poisson = 0;
  double total = 0;
  layout.penalties(theta, work.layout_l2.data(), work.layout_l1.data());
  auto add_word = [&](int n, double l2, double l1) {
    const double p = rate[n] - counts[n] * std::log(rate[n]);
    *poisson += p;
    total += (model.gamma * l2 + p) + model.rho * l1;
  };
  int n = 0;
  for (; n < layout.words(); ++n) add_word(n, work.layout_l2[n], work.layout_l1[n]);
  for (; n + 4 <= N; n += 4) {
    double l2[4], l1[4];
    coding::word_penalties4(s + n, theta, K, l2, l1);
    for (int g = 0; g < 4; ++g) add_word(n + g, l2[g], l1[g]);
  }
  for (; n < N; ++n) add_word(n, L2Dist(s[n], theta, K), L1Norm(s[n], K));
  return model.lambda * L2Norm(theta, K) + total;
}

// The register kernels of one group size: its steps 2P - 1 .. K - 1, and the last
// steps of one group run with the first of the next.
struct GroupKernels {
  int size = 0;
  void (*steps)(coding::WordState*, double*, int, double, coding::Weights) = nullptr;
  void (*overlap)(coding::WordState*, coding::WordState*, double*, int, double,
                  coding::Weights) = nullptr;
};

// The largest group of at most `asked` and `words` words that two-lane registers
// take, eight or four, each needing K at least its size and gamma != 0 (the linear
// update stays scalar); size 0 when none.
GroupKernels group_for(int asked, int words, int K, double gamma) {
  GroupKernels kernels;
  if (gamma == 0) return kernels;
  const int limit = std::min(asked, std::min(words, K));
  if (limit >= 8) {
    kernels = {8, coding::update_word_pairs<4>, coding::update_overlap_steps<4>};
  } else if (limit >= 4) {
    kernels = {4, coding::update_word_pairs<2>, coding::update_overlap_steps<2>};
  }
  return kernels;
}

// One pass over the words of a document.
class CodingPass {
 public:
  CodingPass(const Corvane& model, const Document* doc, double* const* s, double* theta,
             double* rate, double a, CodingWorkspace& work)
      : model_(model),
        doc_(doc),
        s_(s),
        theta_(theta),
        rate_(rate),
        a_(a),
        work_(work),
        K_(model.num_topics),
        coef_{model.gamma, model.rho} {}

  // Words from `start` on: full groups run in registers; a group's last steps
  // overlap the next one's first when both have the same size. The words left over
  // go one by one.
  void run(int start) {
    const int N = doc_->length;
    const int asked = std::min(std::max(work_.group, 1), CodingWorkspace::kMaxGroup);
    coding::WordState buffers[2][CodingWorkspace::kMaxGroup];
    coding::WordState* open = nullptr;  // a group whose last steps are still due
    int open_first = 0;
    GroupKernels open_kernels;
    for (int first = start, slot = 0; first < N; slot ^= 1) {
      const GroupKernels kernels = group_for(asked, N - first, K_, model_.gamma);
      const int count = kernels.size > 0 ? kernels.size : std::min(asked, N - first);
      coding::WordState* word = buffers[slot];
      load_words(word, first, count);
      if (kernels.size > 0) {
        if (open != nullptr && open_kernels.size == kernels.size) {
          kernels.overlap(open, word, theta_, K_, a_, coef_);
          finish(open, open_first, kernels.size);
        } else {
          if (open != nullptr) close(open, open_first, open_kernels.size);
          scalar_steps(word, count, 0, count - 1);
        }
        kernels.steps(word, theta_, K_, a_, coef_);
        open = word;
        open_first = first;
        open_kernels = kernels;
      } else {
        if (open != nullptr) close(open, open_first, open_kernels.size);
        open = nullptr;
        scalar_steps(word, count, 0, K_ + count - 1);
        finish(word, first, count);
      }
      first += count;
    }
    if (open != nullptr) close(open, open_first, open_kernels.size);
    // The rest of the pass, and the objective's own cost: a document without words
    // still counts.
    work_.checks.note_work(((N - start) % 256 + 1) * static_cast<std::int64_t>(K_));
  }

 private:
  void load_words(coding::WordState* word, int first, int count) const {
    for (int g = 0; g < count; ++g) {
      const int n = first + g;
      word[g] = {model_.beta[doc_->words[n]].data(), s_[n], static_cast<double>(doc_->counts[n]),
                 rate_[n]};
    }
  }

  // Step t of a group updates topic t - g of its word g: word g + 1 takes topic k
  // right after word g has taken it and added its change to theta[k], which is all
  // that topic k of word g + 1 reads. Every value sees the updates of the
  // word-by-word order, in that order.
  void scalar_steps(coding::WordState* word, int count, int from, int to) const {
    for (int t = from; t < to; ++t) {
      const int g_first = t - K_ + 1 > 0 ? t - K_ + 1 : 0;
      const int g_last = t < count - 1 ? t : count - 1;
      for (int g = g_first; g <= g_last; ++g)
        coding::update_topic(word[g], t - g, theta_, a_, coef_);
    }
  }

  void finish(const coding::WordState* word, int first, int count) {
    for (int g = 0; g < count; ++g) {
      const int n = first + g;
      rate_[n] = word[g].r;
      // Counted in blocks of words, off the chain of the updates.
      if ((n & 255) == 255) work_.checks.note_work(256 * static_cast<std::int64_t>(K_));
    }
  }

  // The last steps of a group that no group of its size follows.
  void close(coding::WordState* word, int first, int size) {
    scalar_steps(word, size, K_, K_ + size - 1);
    finish(word, first, size);
  }

  const Corvane& model_;
  const Document* doc_;
  double* const* s_;
  double* theta_;
  double* rate_;
  const double a_;
  CodingWorkspace& work_;
  const int K_;
  const coding::Weights coef_;
};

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
  const int K = num_topics, N = doc->length;
  if (work.rates.size() < static_cast<size_t>(N)) work.rates.resize(N);
  // theta is updated with every word-topic update: a copy of its own keeps a thread
  // off the cache lines of the codes that other threads update.
  if (work.theta.size() < static_cast<size_t>(K)) work.theta.resize(K);
  double* rate = work.rates.data();
  double* theta = work.theta.data();

  // With N gamma + lambda = 0 every theta is optimal; 0 keeps the codes finite.
  const double denom = N * gamma + lambda;
  const double a = denom != 0 ? gamma / denom : 0.0;
  code_from_words(*this, doc, s, a, theta, rate);
  const Coupling coupling = coupling_of(*this, doc, d, params);
  shift_towards_class(*this, coupling, denom, theta);

  CodingResult result;
  const int max_passes = params->var_max_iter;
  const double convergence = params->var_convergence;
  double F = 1.0, R = 1.0, f0 = 0;
  // Wider than the limit, so that the test i <= var_max_iter also fails at INT_MAX.
  std::int64_t i = 0;
  // Without any pass the starting codes are the answer.
  const int asked = std::min(std::max(work.group, 1), CodingWorkspace::kMaxGroup);
  QuadLayout layout(*this, doc, max_passes >= 0 ? asked : 0, work);
  if (max_passes < 0)
    f0 = coding_objective(*this, doc, s, layout, work, theta, rate, &result.poisson);
  layout.load(*this, doc, s, rate);
  CodingPass pass(*this, doc, s, theta, rate, a, work);
  const coding::Weights coef{gamma, rho};
  while (i <= max_passes && (R < 0 || i < 3 || R > convergence)) {
    layout.pass(theta, a, coef, rate);
    pass.run(layout.words());
    f0 = coding_objective(*this, doc, s, layout, work, theta, rate, &result.poisson);
    const double f = params->supervised == 1 ? f0 + classifier_term(*this, coupling, theta) : f0;
    R = (F - f) / F;
    F = f;
    ++i;
  }
  layout.store(s);
  std::copy(theta, theta + K, theta_out);
  result.objective = f0;
  result.passes = i;
  return result;
}
