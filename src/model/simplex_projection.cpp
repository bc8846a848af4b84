// Randomised linear-time projection: find the threshold t with
// sum_j max(v_j - t, 0) = z by pivoting on the entries, as in quickselect. The
// pivots come from a generator started afresh in every call: the threshold's sums
// depend on the pivot order in their last bits, and a process-wide generator would
// make two identical training calls differ. The pivoting moves copies of the
// values in the caller's work list: the same swaps on an index list would send
// every comparison to a random place in v.
#include "model/simplex_projection.h"

#include <cstring>
#include <utility>

namespace {

// yes where mask is all ones, no where it is zero.
inline double select_bits(std::uint64_t mask, double yes, double no) {
  std::uint64_t a, b;
  std::memcpy(&a, &yes, sizeof a);
  std::memcpy(&b, &no, sizeof b);
  const std::uint64_t bits = (a & mask) | (b & ~mask);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Moves the entries of value[first..last) for which keep(x) holds to its front,
// each swapping with the first entry not kept; returns the end of the kept ones.
// When every entry is kept nothing moves. Without branches: in the early rounds
// whether an entry is kept is a coin toss.
template <class Keep>
int partition_front(double* value, int first, int last, Keep keep) {
  int split = first;
  for (int i = first; i < last; ++i) {
    const double x = value[i], kept = value[split];
    const std::uint64_t take = -static_cast<std::uint64_t>(keep(x));
    value[i] = select_bits(take, kept, x);
    value[split] = select_bits(take, x, kept);
    split += static_cast<int>(take & 1);
  }
  return split;
}

}  // namespace

std::int64_t project_onto_simplex(double* v, int n, double z, double lo,
                                  std::vector<double>& values) {
  if (n <= 0) return 0;
  std::uint32_t pivot_state = 2463534242u;  // xorshift32
  auto next_pivot = [&pivot_state]() {
    pivot_state ^= pivot_state << 13;
    pivot_state ^= pivot_state >> 17;
    pivot_state ^= pivot_state << 5;
    return pivot_state;
  };
  for (int j = 0; j < n; ++j) v[j] -= lo;
  values.assign(v, v + n);
  double* value = values.data();
  std::int64_t compared = 0;
  // The undecided values are value[begin..end). Entries already known to lie above
  // the threshold have been summed into `sum` and counted in `count`.
  int begin = 0, end = n;
  double sum = 0, count = 0;
  while (begin < end) {
    const int pick =
        begin + static_cast<int>(next_pivot() % static_cast<std::uint32_t>(end - begin));
    std::swap(value[begin], value[pick]);
    const double pivot = value[begin];
    // value[begin+1..split) takes the entries at or above the pivot, the rest follow,
    // as partition_front() moves them, summed in the same pass. An entry below it
    // adds +0, which changes delta_sum at most in the sign of a zero, which no
    // result depends on.
    int split = begin + 1;
    double delta_sum = pivot;
    for (int i = begin + 1; i < end; ++i) {
      const double x = value[i], kept = value[split];
      const std::uint64_t take = -static_cast<std::uint64_t>(x >= pivot);
      delta_sum += select_bits(take, x, 0.0);
      value[i] = select_bits(take, kept, x);
      value[split] = select_bits(take, x, kept);
      split += static_cast<int>(take & 1);
    }
    compared += end - begin;
    const double delta_count = split - begin;
    if (z > (sum + delta_sum) - (count + delta_count) * pivot) {
      sum += delta_sum;
      count += delta_count;
      begin = split;
    } else {
      // The threshold lies at or above the pivot, so every entry equal to it is
      // cut to lo with it: they all leave now. Dropped one at a time, a long run
      // of equal values (the rows of terms no document uses) takes quadratic time.
      // Without equal entries nothing moves and the pivoting is as before.
      end = partition_front(value, begin + 1, split, [pivot](double x) { return x > pivot; });
      compared += split - begin - 1;
      ++begin;
    }
  }
  const double threshold = (sum - z) / count;
  for (int j = 0; j < n; ++j) {
    const double excess = v[j] - threshold;
    v[j] = lo + (excess > 0 ? excess : 0.0);
  }
  return compared;
}
