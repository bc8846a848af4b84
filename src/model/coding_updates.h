// The word-code update of sparse coding, one entry at a time and, with SSE2, two
// words per register. The register forms do the operations of the scalar form in
// its order, lane by lane, with its branches turned into selects, so every value
// is the same bit for bit; they only let more of a pass's dependent chains run at
// once. Internal to sparse_coding.cpp.
#ifndef CORVANE_MODEL_CODING_UPDATES_H
#define CORVANE_MODEL_CODING_UPDATES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CORVANE_CODING_AVX 1
#define CORVANE_AVX __attribute__((target("avx")))
#define CORVANE_AVX_INLINE __attribute__((target("avx"), always_inline)) inline
#else
#define CORVANE_CODING_AVX 0
#endif

#include "numeric/vector_ops.h"

namespace coding {

// max(x, 0), with a value that is not a number counting as 0.
inline double positive_part(double x) {
  return x > 0 ? x : 0.0;
}

struct Weights {
  double gamma, rho;
};

// A word in the pass: its dictionary row, codes, count and running rate.
struct WordState {
  const double* b;
  double* code;
  double c;
  double r;
};

// The closed-form update of topic k of one word, then its change carried into the
// word's rate and into theta[k].
inline void update_topic(WordState& word, int k, double* theta, double a, Weights w) {
  const double gamma = w.gamma, rho = w.rho;
  const double old = word.code[k];
  const double bk = word.b[k];
  const double c = word.c;
  const double r = word.r;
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
  word.code[k] = x;
  word.r = (x - old) * bk + r;
  theta[k] = positive_part(theta[k] + a * (x - old));
}

#if defined(__SSE2__)

struct LaneConstants {
  __m128d zero, tiny, rho, two_gamma, four_gamma, eight_gamma, one, sign, shrink, a;
  LaneConstants(double a_, Weights w)
      : zero(_mm_setzero_pd()),
        tiny(_mm_set1_pd(1e-30)),
        rho(_mm_set1_pd(w.rho)),
        two_gamma(_mm_set1_pd(2 * w.gamma)),
        four_gamma(_mm_set1_pd(4 * w.gamma)),
        eight_gamma(_mm_set1_pd(8 * w.gamma)),
        one(_mm_set1_pd(1.0)),
        sign(_mm_set1_pd(-0.0)),
        shrink(_mm_set1_pd(w.rho * 0.5 / w.gamma)),
        a(_mm_set1_pd(a_)) {}
};

// positive_part per lane: maxpd returns its second operand unless the first is
// larger, so a NaN or -0 gives +0.
inline __m128d positive_lanes(__m128d x, __m128d zero) {
  return _mm_max_pd(x, zero);
}

inline __m128d select_lanes(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// update_topic for topic k0 of w0 (low lane) and topic k1 of w1 (high lane), which
// read the theta values th; r holds the two rates. Returns the new theta values.
// Only with gamma != 0: the linear case stays scalar.
inline __m128d update_pair(const WordState& w0, int k0, const WordState& w1, int k1, __m128d th,
                           __m128d c, __m128d& r, const LaneConstants& u) {
  const __m128d bk = _mm_loadh_pd(_mm_load_sd(w0.b + k0), w1.b + k1);
  const __m128d old = _mm_loadh_pd(_mm_load_sd(w0.code + k0), w1.code + k1);
  const __m128d m = _mm_sub_pd(r, _mm_mul_pd(old, bk));
  const __m128d v = _mm_sub_pd(_mm_add_pd(u.rho, bk), _mm_mul_pd(u.two_gamma, th));
  const __m128d q = _mm_add_pd(_mm_mul_pd(u.two_gamma, m), _mm_mul_pd(bk, v));
  const __m128d inverse = _mm_div_pd(u.one, _mm_mul_pd(u.four_gamma, bk));
  const __m128d root = _mm_sqrt_pd(_mm_sub_pd(
      _mm_mul_pd(q, q),
      _mm_mul_pd(_mm_mul_pd(u.eight_gamma, bk), _mm_sub_pd(_mm_mul_pd(v, m), _mm_mul_pd(c, bk)))));
  const __m128d x2 = positive_lanes(_mm_mul_pd(_mm_sub_pd(root, q), inverse), u.zero);
  __m128d root_x = x2;
  // Only a negative gamma, or one so large that 1 / (4 gamma b) is 0, takes the
  // other root: a branch that is never taken costs nothing on the chain.
  if (_mm_movemask_pd(_mm_cmpgt_pd(inverse, u.zero)) != 3) {
    const __m128d x1 =
        positive_lanes(_mm_mul_pd(_mm_xor_pd(_mm_add_pd(q, root), u.sign), inverse), u.zero);
    // std::max(x1, x2) is x2 if x1 < x2, else x1: maxpd(x2, x1).
    root_x = select_lanes(_mm_cmpgt_pd(inverse, u.zero), x2, _mm_max_pd(x2, x1));
  }
  const __m128d flat_x = positive_lanes(_mm_sub_pd(th, u.shrink), u.zero);
  const __m128d x = select_lanes(_mm_cmpgt_pd(bk, u.tiny), root_x, flat_x);
  _mm_store_sd(w0.code + k0, x);
  _mm_storeh_pd(w1.code + k1, x);
  const __m128d change = _mm_sub_pd(x, old);
  r = _mm_add_pd(_mm_mul_pd(change, bk), r);
  return positive_lanes(_mm_add_pd(th, _mm_mul_pd(u.a, change)), u.zero);
}

// Steps 2P - 1 .. K - 1 of a group of 2P words (K >= 2P), the steps in which every
// word updates a topic: word g takes topic t - g and reads the theta[t - g] that
// word g - 1 wrote a step before, so theta passes from lane to lane in registers;
// word 0 reads it from memory and word 2P - 1 stores it. Pair p holds words 2p
// (low lane) and 2p + 1. Steps 0 .. 2P - 2 must be done before and steps K ..
// K + 2P - 2 after, one entry at a time. Each step's words are independent, so
// more pairs keep more of the update chains in flight.
template <int P>
inline void update_word_pairs(WordState* word, double* theta, int K, double a, Weights w) {
  const LaneConstants u(a, w);
  __m128d r[P], c[P], out[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    r[p] = _mm_set_pd(word[2 * p + 1].r, word[2 * p].r);
    c[p] = _mm_set_pd(word[2 * p + 1].c, word[2 * p].c);
    // What words 2p and 2p + 1 wrote at step 2P - 2 (the last pair's high lane,
    // topic -1, is never read).
    const int low = 2 * P - 2 - 2 * p;
    out[p] = _mm_set_pd(low > 0 ? theta[low - 1] : 0.0, theta[low]);
  }
  for (int t = 2 * P - 1; t < K; ++t) {
    __m128d th[P];
    th[0] = _mm_unpacklo_pd(_mm_load_sd(theta + t), out[0]);
#pragma GCC unroll 8
    for (int p = 1; p < P; ++p) th[p] = _mm_shuffle_pd(out[p - 1], out[p], 1);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
      out[p] =
          update_pair(word[2 * p], t - 2 * p, word[2 * p + 1], t - 2 * p - 1, th[p], c[p], r[p], u);
    _mm_storeh_pd(theta + t - (2 * P - 1), out[P - 1]);
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    _mm_store_sd(theta + K - 1 - 2 * p, out[p]);
    _mm_storeh_pd(theta + K - 2 - 2 * p, out[p]);
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    double rates[2];
    _mm_storeu_pd(rates, r[p]);
    word[2 * p].r = rates[0];
    word[2 * p + 1].r = rates[1];
  }
}

// The last 2P - 1 steps of one group of 2P words (prev) together with the first
// 2P - 1 steps of the next group (next), K >= 2P: at step i lane g takes topic
// K + i - g of prev[g] while g > i, else topic i - g of next[g]. Lane g still
// reads what lane g - 1 wrote a step before, so every value sees the updates of
// the word-by-word order, and every lane is busy where the two groups' own steps
// would leave most of them idle. The lanes' theta values come from and go to
// memory, as update_word_pairs leaves and expects them.
template <int P>
inline void update_overlap_steps(WordState* prev, WordState* next, double* theta, int K, double a,
                                 Weights w) {
  const LaneConstants u(a, w);
  __m128d out[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) out[p] = _mm_set_pd(theta[K - 2 - 2 * p], theta[K - 1 - 2 * p]);
  for (int i = 0; i < 2 * P - 1; ++i) {
    __m128d th[P];
    th[0] = _mm_unpacklo_pd(_mm_load_sd(theta + i), out[0]);
#pragma GCC unroll 8
    for (int p = 1; p < P; ++p) th[p] = _mm_shuffle_pd(out[p - 1], out[p], 1);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const int g0 = 2 * p, g1 = 2 * p + 1;
      WordState& w0 = g0 > i ? prev[g0] : next[g0];
      WordState& w1 = g1 > i ? prev[g1] : next[g1];
      const int k0 = g0 > i ? K + i - g0 : i - g0;
      const int k1 = g1 > i ? K + i - g1 : i - g1;
      __m128d r = _mm_set_pd(w1.r, w0.r);
      out[p] = update_pair(w0, k0, w1, k1, th[p], _mm_set_pd(w1.c, w0.c), r, u);
      _mm_storel_pd(&w0.r, r);
      _mm_storeh_pd(&w1.r, r);
    }
    // The last lane is still on prev's last word, whose values are final.
    _mm_storeh_pd(theta + K + i - (2 * P - 1), out[P - 1]);
  }
  // Lanes 0 .. 2P - 2 end on next's topics 2P - 2 - g; the last one ended prev.
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    _mm_store_sd(theta + 2 * P - 2 - 2 * p, out[p]);
    if (p < P - 1) _mm_storeh_pd(theta + 2 * P - 3 - 2 * p, out[p]);
  }
}

#if CORVANE_CODING_AVX
// Four words to a 256-bit register, with AVX but without fused multiply-adds, so
// each lane still does update_topic's operations in its order. Only for processors
// that have AVX (avx_available()).
inline bool avx_available() {
  static const bool available = __builtin_cpu_supports("avx");
  return available;
}

struct QuadConstants {
  __m256d zero, tiny, rho, two_gamma, four_gamma, eight_gamma, one, sign, shrink, a;
  CORVANE_AVX QuadConstants(double a_, Weights w)
      : zero(_mm256_setzero_pd()),
        tiny(_mm256_set1_pd(1e-30)),
        rho(_mm256_set1_pd(w.rho)),
        two_gamma(_mm256_set1_pd(2 * w.gamma)),
        four_gamma(_mm256_set1_pd(4 * w.gamma)),
        eight_gamma(_mm256_set1_pd(8 * w.gamma)),
        one(_mm256_set1_pd(1.0)),
        sign(_mm256_set1_pd(-0.0)),
        shrink(_mm256_set1_pd(w.rho * 0.5 / w.gamma)),
        a(_mm256_set1_pd(a_)) {}
};

// mask ? yes : no lane by lane, for masks of all ones or all zeros. Bit operations:
// the compiler would turn _mm256_blendv_pd into a branch per lane without AVX2.
CORVANE_AVX_INLINE __m256d select_quad(__m256d mask, __m256d yes, __m256d no) {
  return _mm256_or_pd(_mm256_and_pd(mask, yes), _mm256_andnot_pd(mask, no));
}

// [m, x0, x1, x2]: lane i + 1 takes what lane i of x wrote, lane 0 the value at m.
CORVANE_AVX_INLINE __m256d shift_in(const double* m, __m256d x) {
  const __m256d front = _mm256_permute2f128_pd(_mm256_castpd128_pd256(_mm_load_sd(m)), x, 0x20);
  return _mm256_shuffle_pd(front, x, 0x4);
}

// update_pair on four lanes, from the dictionary entries and old codes of the lanes;
// x takes the new codes. Returns the new theta values.
CORVANE_AVX_INLINE __m256d update_lanes(__m256d bk, __m256d old, __m256d th, __m256d c, __m256d& r,
                                        __m256d& x, const QuadConstants& u) {
  const __m256d m = _mm256_sub_pd(r, _mm256_mul_pd(old, bk));
  const __m256d v = _mm256_sub_pd(_mm256_add_pd(u.rho, bk), _mm256_mul_pd(u.two_gamma, th));
  const __m256d q = _mm256_add_pd(_mm256_mul_pd(u.two_gamma, m), _mm256_mul_pd(bk, v));
  const __m256d inverse = _mm256_div_pd(u.one, _mm256_mul_pd(u.four_gamma, bk));
  const __m256d root = _mm256_sqrt_pd(
      _mm256_sub_pd(_mm256_mul_pd(q, q),
                    _mm256_mul_pd(_mm256_mul_pd(u.eight_gamma, bk),
                                  _mm256_sub_pd(_mm256_mul_pd(v, m), _mm256_mul_pd(c, bk)))));
  const __m256d x2 = _mm256_max_pd(_mm256_mul_pd(_mm256_sub_pd(root, q), inverse), u.zero);
  __m256d root_x = x2;
  const __m256d positive = _mm256_cmp_pd(inverse, u.zero, _CMP_GT_OS);
  if (_mm256_movemask_pd(positive) != 15) {
    const __m256d x1 = _mm256_max_pd(
        _mm256_mul_pd(_mm256_xor_pd(_mm256_add_pd(q, root), u.sign), inverse), u.zero);
    root_x = select_quad(positive, x2, _mm256_max_pd(x2, x1));
  }
  const __m256d flat_x = _mm256_max_pd(_mm256_sub_pd(th, u.shrink), u.zero);
  x = select_quad(_mm256_cmp_pd(bk, u.tiny, _CMP_GT_OS), root_x, flat_x);
  const __m256d change = _mm256_sub_pd(x, old);
  r = _mm256_add_pd(_mm256_mul_pd(change, bk), r);
  return _mm256_max_pd(_mm256_add_pd(th, _mm256_mul_pd(u.a, change)), u.zero);
}

// Groups of 4Q words laid out by step for code_quad_groups, each in a block of
// (K + 4Q - 1) x 4Q doubles: at step t the 4Q doubles from t * 4Q hold topic t - g
// of every word g, in slot 4 j + i for word j + Q i (lane i of register j), and
// filler where t - g is not a topic. Counts and rates take 4Q doubles a group, by
// slot. Block `count` (one past the last group) is filler only.
struct QuadGroups {
  const double* b;       // dictionary entries
  double* code;          // word codes (in and out)
  const double* counts;  // counts
  double* rates;         // rates (in and out)
  int count;             // groups
  std::size_t block;     // doubles per block
};

// Which lanes of register j, at step s of a group's first 4Q - 1 steps, already work
// on the group (word g <= s: next) and which start on it (g == s: starts), as
// masks for select_quad.
template <int Q>
struct QuadMasks {
  std::uint64_t next[4 * Q][Q][4];
  std::uint64_t starts[4 * Q][Q][4];
  QuadMasks() {
    for (int s = 0; s < 4 * Q; ++s)
      for (int j = 0; j < Q; ++j)
        for (int i = 0; i < 4; ++i) {
          const int g = j + Q * i;
          next[s][j][i] = g <= s ? ~std::uint64_t{0} : 0;
          starts[s][j][i] = g == s ? ~std::uint64_t{0} : 0;
        }
  }
  CORVANE_AVX static __m256d load(const std::uint64_t* mask) {
    return _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask)));
  }
};

// One pass over `count` groups of 4Q words, word g of a group in lane i of register
// j (g = j + Q i): register j takes theta from register j - 1 lane by lane, register
// 0 from register Q - 1 one lane up, word 0 reading it from memory, and the last
// word writes it back. The wavefront runs on from group to group: at step s of a
// group's first 4Q - 1 steps, lane g works on the group if g <= s, else on its last
// word of the group before, which also loads and stores from its block, so the
// lanes switch words by blends. `filler` stands before the first group and after
// the last: its lanes compute on harmless values that nothing reads.
template <int Q>
CORVANE_AVX void code_quad_groups(const QuadGroups& groups, double* theta, int K, double a,
                                  Weights w) {
  constexpr int G = 4 * Q;
  struct Group {
    const double* b;
    double* code;
    const double* counts;
    double* rates;
  };
  auto group_at = [&](int g) {
    return Group{groups.b + g * groups.block, groups.code + g * groups.block, groups.counts + g * G,
                 groups.rates + g * G};
  };
  const int count = groups.count;
  const Group filler = group_at(count);
  static const QuadMasks<Q> masks;
  const QuadConstants u(a, w);
  __m256d r[Q], out[Q];
#pragma GCC unroll 4
  for (int j = 0; j < Q; ++j) {
    r[j] = _mm256_loadu_pd(filler.rates + 4 * j);
    out[j] = u.zero;
  }
  Group prev_group = filler, next_group = filler;
  const Group* prev = &filler;
  for (int group = 0; group <= count; ++group) {
    next_group = group < count ? group_at(group) : filler;
    const Group* next = group < count ? &next_group : &filler;
    __m256d r_prev[Q];
#pragma GCC unroll 4
    for (int j = 0; j < Q; ++j) r_prev[j] = r[j];
    for (int s = 0; s < G - 1; ++s) {
      __m256d th[Q];
      th[0] = shift_in(theta + s, out[Q - 1]);
#pragma GCC unroll 4
      for (int j = 1; j < Q; ++j) th[j] = out[j - 1];
      const double* prev_b = prev->b + (K + s) * G;
      const double* next_b = next->b + s * G;
      double* prev_code = prev->code + (K + s) * G;
      double* next_code = next->code + s * G;
#pragma GCC unroll 4
      for (int j = 0; j < Q; ++j) {
        const __m256d to_next = QuadMasks<Q>::load(masks.next[s][j]);
        const __m256d starts = QuadMasks<Q>::load(masks.starts[s][j]);
        r_prev[j] = select_quad(starts, r[j], r_prev[j]);
        r[j] = select_quad(starts, _mm256_loadu_pd(next->rates + 4 * j), r[j]);
        const __m256d bk =
            select_quad(to_next, _mm256_loadu_pd(next_b + 4 * j), _mm256_loadu_pd(prev_b + 4 * j));
        const __m256d old = select_quad(to_next, _mm256_loadu_pd(next_code + 4 * j),
                                        _mm256_loadu_pd(prev_code + 4 * j));
        const __m256d c = select_quad(to_next, _mm256_loadu_pd(next->counts + 4 * j),
                                      _mm256_loadu_pd(prev->counts + 4 * j));
        __m256d x;
        out[j] = update_lanes(bk, old, th[j], c, r[j], x, u);
        _mm256_storeu_pd(prev_code + 4 * j, x);
        _mm256_storeu_pd(next_code + 4 * j, x);
      }
      if (prev != &filler)
        _mm_storeh_pd(theta + K + s - (G - 1), _mm256_extractf128_pd(out[Q - 1], 1));
    }
    // The last lane starts on the group with its first step of its own.
#pragma GCC unroll 4
    for (int j = 0; j < Q; ++j) {
      const __m256d starts = QuadMasks<Q>::load(masks.starts[G - 1][j]);
      r_prev[j] = select_quad(starts, r[j], r_prev[j]);
      r[j] = select_quad(starts, _mm256_loadu_pd(next->rates + 4 * j), r[j]);
      if (prev != &filler) _mm256_storeu_pd(prev->rates + 4 * j, r_prev[j]);
    }
    if (next == &filler) break;
    for (int t = G - 1; t < K; ++t) {
      __m256d th[Q];
      th[0] = shift_in(theta + t, out[Q - 1]);
#pragma GCC unroll 4
      for (int j = 1; j < Q; ++j) th[j] = out[j - 1];
      const double* b = next->b + t * G;
      double* code = next->code + t * G;
#pragma GCC unroll 4
      for (int j = 0; j < Q; ++j) {
        __m256d x;
        out[j] = update_lanes(_mm256_loadu_pd(b + 4 * j), _mm256_loadu_pd(code + 4 * j), th[j],
                              _mm256_loadu_pd(next->counts + 4 * j), r[j], x, u);
        _mm256_storeu_pd(code + 4 * j, x);
      }
      _mm_storeh_pd(theta + t - (G - 1), _mm256_extractf128_pd(out[Q - 1], 1));
    }
    prev_group = next_group;
    prev = &prev_group;
  }
}
#endif

#if CORVANE_CODING_AVX
// word_penalties4 for the 4Q words of one laid-out group (`index` of `groups`), into
// l2 and l1 by slot. Lane g adds its topics in order, the steps where t - g is not a
// topic adding +0 (the sums start at +0, so that leaves them as they are);
// theta_steps[4 (u + Q - 1) + i] is theta[u - Q i], 0 off the topics, for u from
// 1 - Q to K + 4Q - 2.
// One step of quad_penalties: the lanes that `keep` selects (all without it; the
// others with `flip`) add their entry.
template <int Q>
CORVANE_AVX_INLINE void penalty_step(const double* code, const double* theta_steps,
                                     const std::uint64_t (*keep)[4], bool flip, __m256d* d,
                                     __m256d* n) {
  const __m256d zero = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int j = 0; j < Q; ++j) {
    const __m256d v = _mm256_loadu_pd(code + 4 * j);
    const __m256d e = _mm256_sub_pd(v, _mm256_loadu_pd(theta_steps - 4 * j));
    __m256d square = _mm256_mul_pd(e, e), positive = _mm256_max_pd(v, zero);
    if (keep != nullptr) {
      const __m256d mask = QuadMasks<Q>::load(keep[j]);
      square = flip ? _mm256_andnot_pd(mask, square) : _mm256_and_pd(mask, square);
      positive = flip ? _mm256_andnot_pd(mask, positive) : _mm256_and_pd(mask, positive);
    }
    d[j] = _mm256_add_pd(d[j], square);
    n[j] = _mm256_add_pd(n[j], positive);
  }
}

template <int Q>
CORVANE_AVX void quad_penalties(const QuadGroups& groups, int index, const double* theta_steps,
                                int K, double* l2, double* l1) {
  constexpr int G = 4 * Q;
  static const QuadMasks<Q> masks;
  const double* code = groups.code + index * groups.block;
  __m256d d[Q], n[Q];
#pragma GCC unroll 4
  for (int j = 0; j < Q; ++j) d[j] = n[j] = _mm256_setzero_pd();
  // theta[t - j - Q i] of register j at step t.
  const double* at = theta_steps + 4 * (Q - 1);
  // Lanes g <= t hold topics in the first steps, lanes g > t - K in the last ones.
  for (int t = 0; t < G - 1; ++t)
    penalty_step<Q>(code + t * G, at + 4 * t, masks.next[t], false, d, n);
  for (int t = G - 1; t < K; ++t) penalty_step<Q>(code + t * G, at + 4 * t, nullptr, false, d, n);
  for (int t = K; t < K + G - 1; ++t)
    penalty_step<Q>(code + t * G, at + 4 * t, masks.next[t - K], true, d, n);
#pragma GCC unroll 4
  for (int j = 0; j < Q; ++j) {
    _mm256_storeu_pd(l2 + 4 * j, d[j]);
    _mm256_storeu_pd(l1 + 4 * j, n[j]);
  }
}
#endif

// |s_n - theta|^2 and the L1 norm of s_n for the four words s[0..3], each summed over
// k in the order of L2Dist and L1Norm, so that four chains of additions overlap. A
// lane adds max(s, 0) where L1Norm skips entries that are not positive: the sum
// starts at +0, so adding +0 leaves it as it was.
inline void word_penalties4(double* const* s, double* theta, int K, double* l2, double* l1) {
  const __m128d zero = _mm_setzero_pd();
  __m128d d01 = zero, d23 = zero, n01 = zero, n23 = zero;
  const double *s0 = s[0], *s1 = s[1], *s2 = s[2], *s3 = s[3];
  for (int k = 0; k < K; ++k) {
    const __m128d th = _mm_set1_pd(theta[k]);
    const __m128d v01 = _mm_loadh_pd(_mm_load_sd(s0 + k), s1 + k);
    const __m128d v23 = _mm_loadh_pd(_mm_load_sd(s2 + k), s3 + k);
    const __m128d e01 = _mm_sub_pd(v01, th), e23 = _mm_sub_pd(v23, th);
    d01 = _mm_add_pd(d01, _mm_mul_pd(e01, e01));
    d23 = _mm_add_pd(d23, _mm_mul_pd(e23, e23));
    n01 = _mm_add_pd(n01, _mm_max_pd(v01, zero));
    n23 = _mm_add_pd(n23, _mm_max_pd(v23, zero));
  }
  _mm_storeu_pd(l2, d01);
  _mm_storeu_pd(l2 + 2, d23);
  _mm_storeu_pd(l1, n01);
  _mm_storeu_pd(l1 + 2, n23);
}
#else
template <int P>
inline void update_word_pairs(WordState* word, double* theta, int K, double a, Weights w) {
  for (int t = 2 * P - 1; t < K; ++t)
    for (int g = 0; g < 2 * P; ++g) update_topic(word[g], t - g, theta, a, w);
}

template <int P>
inline void update_overlap_steps(WordState* prev, WordState* next, double* theta, int K, double a,
                                 Weights w) {
  for (int i = 0; i < 2 * P - 1; ++i)
    for (int g = 0; g < 2 * P; ++g)
      if (g > i) {
        update_topic(prev[g], K + i - g, theta, a, w);
      } else {
        update_topic(next[g], i - g, theta, a, w);
      }
}

inline void word_penalties4(double* const* s, double* theta, int K, double* l2, double* l1) {
  for (int g = 0; g < 4; ++g) {
    l2[g] = L2Dist(s[g], theta, K);
    l1[g] = L1Norm(s[g], K);
  }
}
#endif

}  // namespace coding

#endif
