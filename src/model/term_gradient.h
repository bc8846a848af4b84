// One term's share of the dictionary step's evaluation: from the word codes of the
// term's occurrences (in document order) and its dictionary row b, every
// occurrence's rate r = eps + sum_{k: s_k > 0} s_k b_k, the Poisson terms
// r - c ln r added in occurrence order, and the gradient row
// g_k = sum_occurrences [s_k > 0] s_k (1 - c / r). Occurrences are taken four at a
// time so that their rates' chains of additions overlap; each rate adds its k in
// order and each g_k its occurrences in order, so the values are those of one
// occurrence after another, bit for bit. A skipped entry becomes the addition of
// +0, which leaves a rate (> 0) and a gradient entry (never -0) as they were.
// Internal to dict_learn.cpp.
#ifndef CORVANE_MODEL_TERM_GRADIENT_H
#define CORVANE_MODEL_TERM_GRADIENT_H

#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace term_gradient {

// Occurrences ahead whose word codes are asked for before use: the rows lie
// anywhere in the codes.
constexpr int kPrefetchAhead = 8;
// Doubles per cache line: a word code of K topics spans K / 8 lines.
constexpr int kDoublesPerLine = 8;

inline void prefetch_row(const double* row, int K) {
  for (int k = 0; k < K; k += kDoublesPerLine) __builtin_prefetch(row + k);
}

// One occurrence, as the plain pass computes it. Returns its Poisson term.
inline double add_occurrence(const double* b, const double* code, double c, int K, double eps,
                             double* g) {
  double r = eps;
  for (int k = 0; k < K; ++k)
    if (code[k] > 0) r = r + code[k] * b[k];
  const double f = 1 - c / r;
  for (int k = 0; k < K; ++k)
    if (code[k] > 0) g[k] = code[k] * f + g[k];
  return r - c * std::log(r);
}

#if defined(__SSE2__)

// Four occurrences: rates two to a register, then each gradient pair of entries
// takes the four in order.
inline void add_four_occurrences(const double* b, const double* const* code, const double* c, int K,
                                 double eps, double* g, double* poisson) {
  const __m128d zero = _mm_setzero_pd();
  __m128d r01 = _mm_set1_pd(eps), r23 = r01;
  const double *s0 = code[0], *s1 = code[1], *s2 = code[2], *s3 = code[3];
  for (int k = 0; k < K; ++k) {
    const __m128d bk = _mm_set1_pd(b[k]);
    const __m128d v01 = _mm_loadh_pd(_mm_load_sd(s0 + k), s1 + k);
    const __m128d v23 = _mm_loadh_pd(_mm_load_sd(s2 + k), s3 + k);
    r01 = _mm_add_pd(r01, _mm_and_pd(_mm_cmpgt_pd(v01, zero), _mm_mul_pd(v01, bk)));
    r23 = _mm_add_pd(r23, _mm_and_pd(_mm_cmpgt_pd(v23, zero), _mm_mul_pd(v23, bk)));
  }
  double r[4];
  _mm_storeu_pd(r, r01);
  _mm_storeu_pd(r + 2, r23);
  double f[4];
  for (int j = 0; j < 4; ++j) {
    poisson[j] = r[j] - c[j] * std::log(r[j]);
    f[j] = 1 - c[j] / r[j];
  }
  const __m128d f0 = _mm_set1_pd(f[0]), f1 = _mm_set1_pd(f[1]), f2 = _mm_set1_pd(f[2]),
                f3 = _mm_set1_pd(f[3]);
  auto masked = [zero](__m128d v, __m128d factor) {
    return _mm_and_pd(_mm_cmpgt_pd(v, zero), _mm_mul_pd(v, factor));
  };
  int k = 0;
  for (; k + 2 <= K; k += 2) {
    __m128d gk = _mm_loadu_pd(g + k);
    gk = _mm_add_pd(gk, masked(_mm_loadu_pd(s0 + k), f0));
    gk = _mm_add_pd(gk, masked(_mm_loadu_pd(s1 + k), f1));
    gk = _mm_add_pd(gk, masked(_mm_loadu_pd(s2 + k), f2));
    gk = _mm_add_pd(gk, masked(_mm_loadu_pd(s3 + k), f3));
    _mm_storeu_pd(g + k, gk);
  }
  for (; k < K; ++k)
    for (int j = 0; j < 4; ++j)
      if (code[j][k] > 0) g[k] = code[j][k] * f[j] + g[k];
}

#else

inline void add_four_occurrences(const double* b, const double* const* code, const double* c, int K,
                                 double eps, double* g, double* poisson) {
  for (int j = 0; j < 4; ++j) poisson[j] = add_occurrence(b, code[j], c[j], K, eps, g);
}

#endif

// The term's occurrences code[0..n) with counts c[0..n): adds its gradient to g
// (K entries) and returns poisson plus its Poisson terms, in order.
inline double add_term(const double* b, const double* const* code, const double* c, std::int64_t n,
                       int K, double eps, double* g, double poisson) {
  std::int64_t e = 0;
  for (; e + 4 <= n; e += 4) {
    for (int j = 0; j < 4; ++j)
      if (e + j + kPrefetchAhead < n) prefetch_row(code[e + j + kPrefetchAhead], K);
    double terms[4];
    add_four_occurrences(b, code + e, c + e, K, eps, g, terms);
    for (int j = 0; j < 4; ++j) poisson = poisson + terms[j];
  }
  for (; e < n; ++e) poisson = poisson + add_occurrence(b, code[e], c[e], K, eps, g);
  return poisson;
}

}  // namespace term_gradient

#endif
