// The minimiser's dense vector passes, in fixed blocks on the package's threads.
// A dot product adds each block's terms in index order and then the blocks' sums in
// block order: its bits depend on n alone, never on the thread count, and a vector
// of one block sums exactly as a plain loop does.
#ifndef CORVANE_NUMERIC_BLOCK_OPS_H
#define CORVANE_NUMERIC_BLOCK_OPS_H

#include <functional>

namespace blocks {

// Entries per block.
constexpr int kBlock = 1 << 15;

double dot(int n, const double* a, const double* b);

// body(first, last) over [0, n) in blocks; the blocks may run at once, so a body
// writes only entries of its own block.
void for_each(int n, const std::function<void(int first, int last)>& body);

}  // namespace blocks

#endif
