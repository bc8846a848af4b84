// Vector helpers and special functions: one table of reductions and scalar
// functions, then argmax, the sort, the matrix updates and the matrix dump.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/special_functions.h"
#include "numeric/vector_ops.h"

namespace {

using Vec = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLn2 = std::log(2.0);

int size_of(const Vec& v) {
  return static_cast<int>(v.size());
}

// The call is stored as a function so that it runs inside the test, under its name, and not while
// the table is being initialised.
struct ValueCase {
  const char* name;
  std::function<double()> compute;
  double expected;
  double tolerance;  // 0: bit-exact
};

// The wrappers take their vectors by value, so data() gives a writable pointer and anything
// written through it stays in the copy.
double entropy_of(Vec p) {
  return safe_entropy(p.data(), size_of(p));
}
double l1_of(Vec v) {
  return L1Norm(v.data(), size_of(v));
}
double l2_of(Vec v) {
  return L2Norm(v.data(), size_of(v));
}
// The length comes from a alone, here and in dot_of, so b must be at least as long.
double dist_of(Vec a, Vec b) {
  return L2Dist(a.data(), b.data(), size_of(a));
}
double dot_of(Vec a, Vec b) {
  return dotprod(a.data(), b.data(), size_of(a));
}

const ValueCase kValueCases[] = {
    {"entropy of (1, 1)",
     [] {
       return entropy_of({1, 1});
     },
     kLn2, 1e-15},
    {"entropy skips a zero entry",
     [] {
       // The entries are weights and need not sum to 1: (2, 0, 2) gives the same ln 2 as (1, 1).
       // The zero has to be left out, since its logarithm would turn the sum into NaN.
       return entropy_of({2, 0, 2});
     },
     kLn2, 1e-15},
    {"entropy skips entries at 1e-30",
     [] {
       return entropy_of({1, 1e-30, 1});
     },
     kLn2, 1e-15},
    {"entropy of zeros",
     [] {
       return entropy_of({0, 0, 0});
     },
     0, 0},
    {"entropy of one entry", [] { return entropy_of({3}); }, 0, 0},
    {"entropy of nothing", [] { return entropy_of({}); }, 0, 0},
    {"L1Norm ignores negative entries",
     [] {
       return l1_of({1, -2, 3});
     },
     4, 0},
    {"L1Norm of nothing", [] { return l1_of({}); }, 0, 0},
    // 1e16 + 1 rounds back to 1e16: only the forward order gives exactly 1e16.
    {"L1Norm adds in index order",
     [] {
       return l1_of({1e16, 1, 1});
     },
     1e16, 0},
    {"L2Norm is squared",
     [] {
       return l2_of({3, 4});
     },
     25, 0},
    {"L2Dist is squared",
     [] {
       return dist_of({1, 1}, {4, 5});
     },
     25, 0},
    {"dotprod",
     [] {
       return dot_of({1, 2, 3}, {4, -5, 6});
     },
     12, 0},
    {"dotprod adds in index order",
     [] {
       // In index order 1 + 1e16 rounds to 1e16 and the last term cancels it to 0; adding from the
       // back would give 1. This pins the summation order, so a reordered or vectorised sum can
       // fail here.
       return dot_of({1, 1e16, -1e16}, {1, 1, 1});
     },
     0, 0},
    {"log_sum of equal arguments", [] { return log_sum(0, 0); }, kLn2, 1e-15},
    {"log_sum far apart", [] { return log_sum(-1000, 0); }, 0, 0},
    {"log_sum far apart, swapped", [] { return log_sum(0, -1000); }, 0, 0},
    {"log_sum does not overflow", [] { return log_sum(1000, 1000); }, 1000 + kLn2, 1e-12},
    {"log_poisson at mean 1, k 0", [] { return log_poisson(1, 0); }, -1, 0},
    {"log_poisson at mean 1, k 7", [] { return log_poisson(1, 7); }, -1, 0},
    {"log_poisson at mean e, k 2", [] { return log_poisson(std::exp(1.0), 2); }, 2 - std::exp(1.0),
     1e-15},
    {"digamma(1)", [] { return digamma(1); }, -0.5772156649015329, 1e-10},
    {"digamma(0.5)", [] { return digamma(0.5); }, -1.9635100260214235, 1e-10},
    {"digamma(10)", [] { return digamma(10); }, 2.251752589066721, 1e-12},
    {"trigamma(1)", [] { return trigamma(1); }, 1.6449340668482264, 1e-10},
    {"trigamma(0.5)", [] { return trigamma(0.5); }, 4.934802200544679, 1e-10},
    {"trigamma(10)", [] { return trigamma(10); }, 0.10516633568168575, 1e-12},
};

// The log_poisson rows show that ln(k!) is not subtracted: at mean 1 both k = 0 and k = 7 give -1,
// and at mean e with k = 2 the value is 2 * 1 - e. The log_sum row at 1000 works only if the
// larger argument is factored out, since exp(1000) overflows a double.
TEST(VectorOps, ValueTable) {
  for (const ValueCase& c : kValueCases) {
    const double actual = c.compute();
    if (c.tolerance == 0)
      EXPECT_EQ(actual, c.expected) << c.name;
    else
      EXPECT_NEAR(actual, c.expected, c.tolerance) << c.name;
  }
}

// Ties go to the first index, as in (1, 3, 3), which gives 1. An empty input also gives 0, so the
// result alone does not tell it from a maximum at index 0.
TEST(VectorOps, ArgmaxKeepsTheLowestIndexAndSkipsNaN) {
  const struct {
    Vec v;
    int expected;
  } cases[] = {
      {{1, 3, 3}, 1}, {{5}, 0}, {{}, 0}, {{1, kNaN, 3}, 2}, {{3, kNaN, 3}, 0}, {{-2, -1, -1}, 1},
  };
  for (const auto& c : cases) {
    Vec v = c.v;
    // Passes a real null pointer for the empty case, because data() of an empty vector may or may
    // not be null.
    EXPECT_EQ(argmax(v.empty() ? nullptr : v.data(), size_of(v)), c.expected)
        << ::testing::PrintToString(c.v);
  }
}

TEST(VectorOps, QuickSortSortsTheInclusiveRangeOnly) {
  const struct {
    Vec input;
    // Both bounds are inclusive, so a whole array of four is 0 to 3 and hi below lo means nothing
    // to sort. In the case sorting 1 to 3, the outer 9 and 0 are out of order on purpose and must
    // stay put.
    int lo, hi;
    Vec expected;
  } cases[] = {
      {{3, 1, 2, 1}, 0, 3, {1, 1, 2, 3}},
      {{9, 7}, 0, 0, {9, 7}},  // one element
      {{9, 7}, 1, 0, {9, 7}},  // empty range
      {{9, 5, 4, 3, 0}, 1, 3, {9, 3, 4, 5, 0}},
      {{2, 2, 2, 1, 2, 2}, 0, 5, {1, 2, 2, 2, 2, 2}},
      {{-1, 4, -7, 4, 0, -1}, 0, 5, {-7, -1, -1, 0, 4, 4}},
  };
  for (const auto& c : cases) {
    Vec a = c.input;
    quickSort(a.data(), c.lo, c.hi);
    EXPECT_EQ(a, c.expected) << ::testing::PrintToString(c.input) << " [" << c.lo << ", " << c.hi
                             << "]";
  }
}

TEST(VectorOps, QuickSortAgreesWithStdSortOnLargeInputs) {
  // A fixed seed makes every run sort the same data. The unsigned arithmetic wraps by definition,
  // and the shift drops the low bits, which repeat quickly in this kind of generator.
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 16) % 50);  // many duplicates
  };
  // With only 50 distinct values, the 20000 entries hold about 400 copies of each, which strains
  // the handling of keys equal to the pivot.
  for (int n : {2, 3, 17, 1000, 20000}) {
    Vec a(n);
    for (double& x : a) x = next();
    Vec expected = a;
    std::sort(expected.begin(), expected.end());
    quickSort(a.data(), 0, n - 1);
    EXPECT_EQ(a, expected) << "n = " << n;
  }
  Vec sorted(100000);
  for (int i = 0; i < size_of(sorted); ++i) sorted[i] = i;
  // Reversed input is the bad case for a pivot taken from either end: the recursion would go about
  // 100000 levels deep and the time would grow with the square of the length.
  Vec descending(sorted.rbegin(), sorted.rend());
  quickSort(descending.data(), 0, size_of(descending) - 1);
  EXPECT_EQ(descending, sorted);
}

// Square matrices as arrays of row pointers over contiguous storage.
struct Matrix {
  // The pointers are taken from the member after the move, so they address the rows this object
  // owns, each row in its own allocation. Resizing a row would leave its pointer dangling, and a
  // copied Matrix would still point into the source's rows.
  explicit Matrix(std::vector<Vec> rows_in) : rows(std::move(rows_in)) {
    for (Vec& r : rows) pointers.push_back(r.data());
  }
  double** get() { return pointers.data(); }
  std::vector<Vec> rows;
  std::vector<double*> pointers;
};

TEST(VectorOps, MatrixProductsAndUpdates) {
  Matrix a({{1, 2}, {3, 4}});
  Vec x{1, -1}, y(2);
  // The order of the arguments picks the overload: vector first gives (1 - 3, 2 - 4) = (-2, -2),
  // matrix first gives (1 - 2, 3 - 4) = (-1, -1).
  matrixprod(x.data(), a.get(), y.data(), 2);  // x^T A
  EXPECT_EQ(y, (Vec{-2, -2}));
  matrixprod(a.get(), x.data(), y.data(), 2);  // A x
  EXPECT_EQ(y, (Vec{-1, -1}));

  Vec u{1, 2}, v{3, 5};
  // Adds 0.5 * u v^T in place: u v^T is (3, 5; 6, 10), so the first row grows by (1.5, 2.5) and
  // the second by (3, 5).
  addmatrix(a.get(), u.data(), v.data(), 2, 0.5);
  EXPECT_EQ(a.rows, (std::vector<Vec>{{2.5, 4.5}, {6, 9}}));
  Matrix b({{0, 0}, {0, 0}});
  // Symmetric form, 2 * (u v^T + v u^T): the corner is 2 * (3 + 3) = 12 and both off-diagonal
  // entries are 2 * (5 + 6) = 22.
  addmatrix2(b.get(), u.data(), v.data(), 2, 2);
  EXPECT_EQ(b.rows, (std::vector<Vec>{{12, 22}, {22, 40}}));
}

// A file that cannot be opened reads as an empty string, so the comparison in the caller fails
// instead of the helper.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VectorOps, PrintfMatWritesEveryValueWithATrailingBlank) {
  const std::string path = ::testing::TempDir() + "printf_mat_test.txt";
  Matrix ones({{1, 1}, {1, 1}});
  printf_mat(path.c_str(), ones.get(), 2, 2);
  EXPECT_EQ(read_file(path), "1.0000000000 1.0000000000 \n1.0000000000 1.0000000000 \n");

  Matrix mixed({{-0.5, 1.0 / 3}, {0, 0}});
  // Asks for one row of a two-row matrix, so the row of zeros must not appear in the file.
  printf_mat(path.c_str(), mixed.get(), 1, 2);  // truncates the earlier content
  EXPECT_EQ(read_file(path), "-0.5000000000 0.3333333333 \n");
  std::remove(path.c_str());
}

TEST(VectorOps, PrintfMatLeavesAnUnopenablePathAlone) {
  // Opening a file for writing does not create its parent directory, so the open fails and the
  // call has to return without writing through a null handle.
  const std::string path = ::testing::TempDir() + "no-such-directory/matrix.txt";
  Matrix one(std::vector<Vec>{{1}});
  printf_mat(path.c_str(), one.get(), 1, 1);
  EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
