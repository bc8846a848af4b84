// Dense matrices and nvectors. A negative size is treated as 0 when memory is
// sized, so a bad count can never turn into a huge request.
#include "svm/dense_matrix.h"

#include <cmath>
#include <cstring>

#include "host/host_io.h"

namespace {

// Only room for m entries is reserved, with nothing filled in here; unlike an nvector, a matrix
// row has no spare slot at the end.
double* create_row(int32_t m) {
  return static_cast<double*>(my_malloc(sizeof(double) * count_of(m)));
}

void require_square(const matrix* a, const char* message) {
  if (a->row_count != a->column_count) host::fatal("%s", message);
}

// The Cholesky recurrence shared by the factorisation and the independence
// test: with epsilon_pivots, pivots <= epsilon become 0 and entries below a
// zero pivot are 0 instead of divided.
matrix* cholesky_recurrence(matrix* a, bool epsilon_pivots, double epsilon) {
  matrix* l = copy_matrix(a);
  const int32_t n = l->row_count;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = i; j < n; j++) {
      double s = l->element[i][j];
      // Columns k < i are already final in both rows, so this subtracts the part of the entry that
      // earlier columns explain.
      for (int32_t k = i - 1; k >= 0; k--) s -= l->element[i][k] * l->element[j][k];
      if (i == j) {
        if (epsilon_pivots) {
          l->element[i][i] = s <= epsilon ? 0.0 : std::sqrt(s);
        } else {
          if (s <= 0.0) host::print("Cholesky: Matrix not positive definite");
          l->element[i][i] = std::sqrt(s);
        }
      } else if (epsilon_pivots && l->element[i][i] == 0.0) {
        // Dividing by the zero pivot is avoided, and the zeroed column then contributes nothing to
        // later sums.
        l->element[j][i] = 0.0;
      } else {
        l->element[j][i] = s / l->element[i][i];
      }
    }
  }
  return l;
}

}  // namespace

matrix* create_matrix(int32_t n, int32_t m) {
  auto* result = static_cast<matrix*>(my_malloc(sizeof(matrix)));
  result->row_count = n;
  result->column_count = m;
  result->element = static_cast<double**>(my_malloc(sizeof(double*) * count_of(n)));
  for (int32_t i = 0; i < n; i++) result->element[i] = create_row(m);
  return result;
}

matrix* realloc_matrix(matrix* resized, int32_t n, int32_t m) {
  if (resized == nullptr) return create_matrix(n, m);
  const int32_t old_n = maxl(resized->row_count, 0);
  // Surplus rows must go before the pointer array shrinks, since their pointers are lost
  // afterwards. Going from 5 rows to 3 frees rows 3 and 4.
  for (int32_t i = maxl(n, 0); i < old_n; i++) my_free(resized->element[i]);
  resized->element =
      static_cast<double**>(my_realloc(resized->element, sizeof(double*) * count_of(n)));
  for (int32_t i = old_n; i < n; i++) resized->element[i] = create_row(m);
  // Rows created just above already have width m, so only those that survive from the old matrix
  // are resized.
  const int32_t kept = minl(old_n, n);
  for (int32_t i = 0; i < kept; i++) {
    resized->element[i] =
        static_cast<double*>(my_realloc(resized->element[i], sizeof(double) * count_of(m)));
  }
  resized->row_count = n;
  resized->column_count = m;
  return resized;
}

void free_matrix(matrix* a) {
  if (a == nullptr) return;
  for (int32_t i = 0; i < a->row_count; i++) my_free(a->element[i]);
  my_free(a->element);
  my_free(a);
}

// One slot more than n is allocated, so indices 0 to n are all valid.
double* create_nvector(int32_t n) {
  return static_cast<double*>(my_malloc(sizeof(double) * (count_of(n) + 1)));
}

void clear_nvector(double* vector, int32_t n) {
  // The bound is inclusive to cover the extra slot of create_nvector; a plain array of n entries
  // would be overrun.
  for (int32_t i = 0; i <= n; i++) vector[i] = 0;
}

void free_nvector(double* vector) {
  my_free(vector);
}

matrix* copy_matrix(matrix* a) {
  matrix* result = create_matrix(a->row_count, a->column_count);
  for (int32_t i = 0; i < a->row_count; i++) {
    // Rows are separate allocations and are copied one at a time.
    if (a->column_count > 0) {
      std::memcpy(result->element[i], a->element[i], sizeof(double) * count_of(a->column_count));
    }
  }
  return result;
}

matrix* transpose_matrix(matrix* a) {
  matrix* result = create_matrix(a->column_count, a->row_count);
  for (int32_t i = 0; i < a->row_count; i++) {
    for (int32_t j = 0; j < a->column_count; j++) result->element[j][i] = a->element[i][j];
  }
  return result;
}

matrix* cholesky_matrix(matrix* a) {
  require_square(a, "ERROR: Matrix not quadratic. Cannot compute Cholesky!\n");
  matrix* l = cholesky_recurrence(a, false, 0.0);
  // The recurrence leaves the input's values above the diagonal, so they are cleared to give a
  // true lower triangle.
  for (int32_t i = 0; i < l->row_count; i++) {
    for (int32_t j = i + 1; j < l->column_count; j++) l->element[i][j] = 0.0;
  }
  return l;
}

// A 0 in the returned vector marks a row that depends on earlier ones within epsilon, which is
// compared with the pivot before its square root. Two rows (1, 1) with epsilon 0.001 give 1 and 0.
// The caller frees the result.
double* find_indep_subset_of_matrix(matrix* a, double epsilon) {
  require_square(a, "ERROR: Matrix not quadratic. Cannot compute Cholesky!\n");
  matrix* l = cholesky_recurrence(a, true, epsilon);
  double* diagonal = create_nvector(l->row_count);
  clear_nvector(diagonal, l->row_count);
  for (int32_t i = 0; i < l->row_count; i++) diagonal[i] = l->element[i][i];
  free_matrix(l);
  return diagonal;
}

// Forward substitution, one column at a time; the diagonal of l must be nonzero. Entries above the
// diagonal are carried over from l unchanged. Rows (2, 0) and (1, 2) give (0.5, 0) and (-0.25,
// 0.5).
matrix* invert_ltriangle_matrix(matrix* l) {
  require_square(l, "ERROR: Matrix not quadratic. Cannot invert triangular matrix!\n");
  matrix* inverse = copy_matrix(l);
  const int32_t n = l->row_count;
  for (int32_t i = 0; i < n; i++) {
    inverse->element[i][i] = 1.0 / l->element[i][i];
    for (int32_t j = i + 1; j < n; j++) {
      double s = 0.0;
      // In row j, columns i to j-1 of the copy still hold l's values, while column i above row j
      // is already inverted; this is why columns must run in ascending order.
      for (int32_t k = i; k < j; k++) s -= inverse->element[j][k] * inverse->element[k][i];
      inverse->element[j][i] = s / l->element[j][j];
    }
  }
  return inverse;
}

// Treats v as a row vector with one entry per row of a; the caller frees the result.
double* prod_nvector_matrix(double* v, matrix* a) {
  double* w = create_nvector(a->column_count);
  for (int32_t j = 0; j < a->column_count; j++) {
    w[j] = 0.0;
    for (int32_t i = 0; i < a->row_count; i++) w[j] += v[i] * a->element[i][j];
  }
  return w;
}

double* prod_matrix_nvector(matrix* a, double* v) {
  double* w = create_nvector(a->row_count);
  for (int32_t i = 0; i < a->row_count; i++) {
    w[i] = 0.0;
    for (int32_t j = 0; j < a->column_count; j++) w[i] += a->element[i][j] * v[j];
  }
  return w;
}

double* prod_nvector_ltmatrix(double* v, matrix* a) {
  double* w = create_nvector(a->column_count);
  for (int32_t j = 0; j < a->column_count; j++) {
    w[j] = 0.0;
    // Starting at the diagonal skips the upper triangle, which is never read and may hold
    // anything.
    for (int32_t i = j; i < a->row_count; i++) w[j] += v[i] * a->element[i][j];
  }
  return w;
}

double* prod_ltmatrix_nvector(matrix* a, double* v) {
  double* w = create_nvector(a->row_count);
  for (int32_t i = 0; i < a->row_count; i++) {
    w[i] = 0.0;
    // The clamp matters when a has more rows than columns: in a 3 by 2 matrix, row 2 stops at
    // column 1.
    const int32_t last = minl(i, a->column_count - 1);
    for (int32_t j = 0; j <= last; j++) w[i] += a->element[i][j] * v[j];
  }
  return w;
}

matrix* prod_matrix_matrix(matrix* a, matrix* b) {
  if (a->column_count != b->row_count) {
    host::fatal("ERROR: Matrix size does not match. Cannot compute product!\n");
  }
  // The product goes into a new matrix, so a and b may be the same object.
  matrix* c = create_matrix(a->row_count, b->column_count);
  for (int32_t i = 0; i < a->row_count; i++) {
    for (int32_t j = 0; j < b->column_count; j++) {
      double s = 0.0;
      for (int32_t k = 0; k < a->column_count; k++) s += a->element[i][k] * b->element[k][j];
      c->element[i][j] = s;
    }
  }
  return c;
}

void print_matrix(matrix* a) {
  host::print("\n\n");
  for (int32_t i = 0; i < a->row_count; i++) {
    for (int32_t j = 0; j < a->column_count; j++) host::print("%4.3f\t", a->element[i][j]);
    host::print("\n");
  }
}
