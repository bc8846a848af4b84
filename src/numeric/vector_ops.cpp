// Dense-array helpers. Sums run in index order on purpose: callers compare
// objectives across iterations, and a fixed order keeps them reproducible.
#include "numeric/vector_ops.h"

#include <cmath>
#include <cstdio>

#include "host/file.h"

double safe_entropy(double* p, int const& n) {
  if (n <= 0) return 0;
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += p[i];
  double entropy = 0;
  for (int i = 0; i < n; ++i) {
    // Tiny entries would only feed log() an underflowing ratio.
    if (p[i] > 1e-30) {
      const double q = p[i] / total;
      entropy -= q * std::log(q);
    }
  }
  return entropy;
}

int argmax(double* v, int const& n) {
  if (n <= 1) return 0;
  double best = v[0];
  int best_index = 0;
  for (int i = 1; i < n; ++i) {
    if (v[i] > best) {
      best = v[i];
      best_index = i;
    }
  }
  return best_index;
}

double dotprod(double* a, double* b, int const& n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void matrixprod(double* x, double** A, double* y, int const& n) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += x[j] * A[j][i];
    y[i] = sum;
  }
}

void matrixprod(double** A, double* x, double* y, int const& n) {
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += A[i][j] * x[j];
    y[i] = sum;
  }
}

void addmatrix(double** A, double* u, double* v, int const& n, double c) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) A[i][j] = u[i] * v[j] * c + A[i][j];
}

void addmatrix2(double** A, double* u, double* v, int const& n, double c) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) A[i][j] = (u[i] * v[j] + v[i] * u[j]) * c + A[i][j];
}

double L2Norm(double* v, int const& n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i] * v[i];
  return sum;
}

double L1Norm(double* v, int const& n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    if (v[i] > 0) sum += v[i];
  return sum;
}

double L2Dist(double* a, double* b, int const& n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Hoare partition around the middle element. Both scans stop on elements equal
// to the pivot, which keeps runs of duplicates balanced. The smaller part is
// sorted by recursion and the larger one by the loop, so the stack stays
// O(log n) deep; the parts are disjoint, so the order in which they are sorted
// does not change the result.
void quickSort(double* a, int lo, int hi) {
  while (lo < hi) {
    const double pivot = a[(static_cast<long long>(lo) + hi) / 2];
    int i = lo;
    int j = hi;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        const double swap = a[i];
        a[i] = a[j];
        a[j] = swap;
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      if (lo < j) quickSort(a, lo, j);
      lo = i;
    } else {
      if (i < hi) quickSort(a, i, hi);
      hi = j;
    }
  }
}

void printf_mat(const char* path, double** A, int const& rows, int const& cols) {
  const File output = try_open_file(path, "w");
  if (!output) return;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) std::fprintf(output.get(), "%.10f ", A[r][c]);
    std::fputc('\n', output.get());
  }
}
