// Random permutations, progress dots, the qsort comparators and the small
// integer helpers of the SVM core.
#include <cstdlib>

#include "host/host_io.h"
#include "numeric/c_rand.h"
#include "svm/sparse_vector.h"

// Comparing with two tests instead of returning x - y avoids signed overflow for numbers far
// apart, and still gives -1, 0 or 1.
int compareup_word(const void* a, const void* b) {
  const int32_t x = static_cast<const word*>(a)->feature_number;
  const int32_t y = static_cast<const word*>(b)->feature_number;
  return (x > y) - (x < y);
}

// Equal keys compare as 0, so qsort alone decides the order of such pairs.
int compare_randpair(const void* a, const void* b) {
  const int32_t x = static_cast<const randpair*>(a)->key;
  const int32_t y = static_cast<const randpair*>(b)->key;
  return (x > y) - (x < y);
}

// Gives each index a random key and sorts by key, so keys 7, 2, 5 yield the order 1, 2, 0. The
// keys are drawn in index order, n calls of c_rand in all.
int32_t* random_order(int32_t n) {
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  auto* pairs = static_cast<randpair*>(my_malloc(sizeof(randpair) * count));
  for (size_t i = 0; i < count; i++) {
    pairs[i].value = static_cast<int32_t>(i);
    pairs[i].key = c_rand();
  }
  if (count > 1) std::qsort(pairs, count, sizeof(randpair), compare_randpair);
  auto* order = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * count));
  for (size_t i = 0; i < count; i++) order[i] = pairs[i].value;
  my_free(pairs);
  return order;
}

void print_percent_progress(int32_t* progress, int32_t maximum, int32_t percent_per_dot,
                            const char* symbol) {
  // Widened so that large counts cannot overflow; a maximum of 0 has no steps.
  const int64_t p = *progress;
  // Integer division makes the quotient jump at each step: with maximum 200 and percent_per_dot 10
  // it rises at counts 20, 40 and so on.
  if (maximum != 0 && ((p - 1) * percent_per_dot) / maximum != (p * percent_per_dot) / maximum) {
    host::print("%s", symbol);
  }
  *progress = static_cast<int32_t>(p + 1);
}

int32_t minl(int32_t a, int32_t b) {
  return a < b ? a : b;
}
int32_t maxl(int32_t a, int32_t b) {
  return a > b ? a : b;
}
