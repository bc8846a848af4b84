/*
 * Splits long vector passes into blocks handed out one at a time to the package's threads, while a
 * vector of at most one block stays on the calling thread. The dot product gives each block its
 * own slot for a partial sum, so threads share no running total, and adds the slots only after the
 * parallel run.
 */
#include "numeric/block_ops.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "numeric/threads.h"

namespace blocks {

namespace {

int block_count(int n) {
  // Rounds up without forming n + kBlock - 1, which could overflow: 32769 entries give 32768 /
  // 32768 + 1 = 2 blocks.
  return n <= 0 ? 0 : (n - 1) / kBlock + 1;
}

}  // namespace

double dot(int n, const double* a, const double* b) {
  const int count = block_count(n);
  if (count <= 1) {
    double sum = 0;
    for (int k = 0; k < n; ++k) sum += a[k] * b[k];
    return sum;
  }
  std::vector<double> partial(static_cast<size_t>(count));
  parallel::run(count, threads_for_work(n), 1, [&](const parallel::Worker&, int block) {
    const int first = block * kBlock, last = std::min(n, first + kBlock);
    double sum = 0;
    for (int k = first; k < last; ++k) sum += a[k] * b[k];
    partial[block] = sum;
  });
  double sum = 0;
  for (double p : partial) sum += p;
  return sum;
}

void for_each(int n, const std::function<void(int first, int last)>& body) {
  const int count = block_count(n);
  if (count <= 1) {
    if (n > 0) body(0, n);
    return;
  }
  parallel::run(count, threads_for_work(n), 1, [&](const parallel::Worker&, int block) {
    const int first = block * kBlock;
    body(first, std::min(n, first + kBlock));
  });
}

}  // namespace blocks
