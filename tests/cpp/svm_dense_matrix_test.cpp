// Dense matrices and nvectors of the SVM core.
#include <cmath>
#include <functional>

#include "svm/dense_matrix.h"
#include "svm_test_support.h"

namespace {

// The base fixture counts live blocks after each test, so every matrix and nvector made here has
// to be freed, and it starts each test with an empty console.
class DenseMatrix : public SvmTest {};

using rows = std::vector<std::vector<double>>;

// The column count is taken from the first row, so no later row may be longer. The caller frees
// the result.
matrix* make_matrix(const rows& values) {
  matrix* m = create_matrix(static_cast<int32_t>(values.size()),
                            values.empty() ? 0 : static_cast<int32_t>(values[0].size()));
  for (size_t i = 0; i < values.size(); i++) {
    for (size_t j = 0; j < values[i].size(); j++) m->element[i][j] = values[i][j];
  }
  return m;
}

rows values_of(const matrix* m) {
  rows result(static_cast<size_t>(m->row_count));
  for (int32_t i = 0; i < m->row_count; i++) {
    result[static_cast<size_t>(i)].assign(m->element[i], m->element[i] + m->column_count);
  }
  return result;
}

TEST_F(DenseMatrix, CholeskyFactor) {
  matrix* a = make_matrix({{4, 2}, {2, 3}});
  matrix* l = cholesky_matrix(a);
  // The factor times its transpose gives the input back: 2*2 = 4, 1*2 = 2 and 1*1 + 2 = 3. The
  // comparison is exact, so the cell above the diagonal must be 0 too.
  EXPECT_EQ(values_of(l), (rows{{2, 0}, {1, std::sqrt(2.0)}}));
  EXPECT_EQ(values_of(a), (rows{{4, 2}, {2, 3}}));
  // The second pivot would be 1 - 2*2 = -3, so no real factor exists. The call reports this on the
  // console, not as a fatal error, and its result still has to be freed.
  matrix* not_definite = make_matrix({{1, 2}, {2, 1}});
  free_matrix(cholesky_matrix(not_definite));
  EXPECT_EQ(host_capture::console(), "Cholesky: Matrix not positive definite");
  free_matrix(a);
  free_matrix(l);
  free_matrix(not_definite);
}

TEST_F(DenseMatrix, IndependentSubsetAndTriangularInverse) {
  matrix* a = make_matrix({{1, 1}, {1, 1}});
  double* diagonal = find_indep_subset_of_matrix(a, 0.5);
  // The two rows are equal: once the first is taken out, 1 - 1*1 = 0 remains, so the second counts
  // as dependent and its entry is 0.
  EXPECT_EQ(diagonal[0], 1.0);
  EXPECT_EQ(diagonal[1], 0.0);
  free_nvector(diagonal);

  matrix* l = make_matrix({{2, 7}, {1, 4}});  // above the diagonal is kept as is
  matrix* inverse = invert_ltriangle_matrix(l);
  // In the lower triangle 1/2 = 0.5, 1/4 = 0.25 and -(1*0.5)/4 = -0.125.
  EXPECT_EQ(values_of(inverse), (rows{{0.5, 7}, {-0.125, 0.25}}));
  free_matrix(a);
  free_matrix(l);
  free_matrix(inverse);
}

TEST_F(DenseMatrix, ShapeMessages) {
  matrix* wide = create_matrix(2, 3);
  // The results are dropped because each call is expected to raise before it returns; a block left
  // behind by a call would fail the count in TearDown.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { prod_matrix_matrix(wide, wide); },
       "ERROR: Matrix size does not match. Cannot compute product!\n"},
      {[&] { cholesky_matrix(wide); }, "ERROR: Matrix not quadratic. Cannot compute Cholesky!\n"},
      {[&] { find_indep_subset_of_matrix(wide, 0.1); },
       "ERROR: Matrix not quadratic. Cannot compute Cholesky!\n"},
      {[&] { invert_ltriangle_matrix(wide); },
       "ERROR: Matrix not quadratic. Cannot invert triangular matrix!\n"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(fatal_message(body), message);
  free_matrix(wide);
}

TEST_F(DenseMatrix, ReallocKeepsTheKeptValues) {
  matrix* m = make_matrix({{1, 2}, {3, 4}});
  m = realloc_matrix(m, 3, 3);
  EXPECT_EQ(m->row_count, 3);
  EXPECT_EQ(m->column_count, 3);
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      if (i == 2 || j == 2) m->element[i][j] = 10 * i + j;  // new cells are uninitialised
    }
  }
  EXPECT_EQ(values_of(m), (rows{{1, 2, 2}, {3, 4, 12}, {20, 21, 22}}));
  m = realloc_matrix(m, 2, 2);
  EXPECT_EQ(values_of(m), (rows{{1, 2}, {3, 4}}));
  // Drops a row and adds a column in one call. Cell (0, 2) is new and unset, so only the two kept
  // cells are read.
  m = realloc_matrix(m, 1, 3);
  EXPECT_EQ(m->element[0][0], 1);
  EXPECT_EQ(m->element[0][1], 2);
  free_matrix(m);
  matrix* fresh = realloc_matrix(nullptr, 2, 1);
  EXPECT_EQ(fresh->row_count, 2);
  free_matrix(fresh);
}

TEST_F(DenseMatrix, ProductsCopiesAndTranspose) {
  matrix* a = make_matrix({{1, 2, 3}, {4, 5, 6}});
  matrix* square = make_matrix({{1, 2}, {3, 4}});
  double v2[] = {1, -1};
  double v3[] = {1, 0, 2};
  struct vector_case {
    double* result;
    std::vector<double> expected;
  };
  // The two lt products use only the lower triangle, so the 2 in square is ignored: v2 times
  // square gives 1*1 - 1*3 = -2 and -1*4 = -4, where the full product would end in 1*2 - 1*4 = -2.
  const std::vector<vector_case> cases = {
      {prod_nvector_matrix(v2, a), {-3, -3, -3}},
      {prod_matrix_nvector(a, v3), {7, 16}},
      {prod_nvector_ltmatrix(v2, square), {1 - 3, -4}},
      {prod_ltmatrix_nvector(square, v2), {1, 3 - 4}},
  };
  for (const vector_case& c : cases) {
    EXPECT_EQ(std::vector<double>(c.result, c.result + c.expected.size()), c.expected);
    free_nvector(c.result);
  }
  matrix* t = transpose_matrix(a);
  EXPECT_EQ(values_of(t), (rows{{1, 4}, {2, 5}, {3, 6}}));
  matrix* product = prod_matrix_matrix(a, t);
  EXPECT_EQ(values_of(product), (rows{{14, 32}, {32, 77}}));
  matrix* copy = copy_matrix(a);
  EXPECT_EQ(values_of(copy), values_of(a));
  print_matrix(square);
  EXPECT_EQ(host_capture::console(), "\n\n1.000\t2.000\t\n3.000\t4.000\t\n");
  for (matrix* m : {a, square, t, product, copy}) free_matrix(m);
}

TEST_F(DenseMatrix, NvectorBounds) {
  double values[5] = {9, 9, 9, 9, 9};
  clear_nvector(values, 3);
  // The size is the last index cleared, not a count: 3 clears entries 0 to 3 and leaves entry 4 at
  // 9. By the same rule -1 clears nothing.
  EXPECT_EQ(std::vector<double>(values, values + 5), (std::vector<double>{0, 0, 0, 0, 9}));
  values[0] = 7;
  clear_nvector(values, -1);
  EXPECT_EQ(values[0], 7);
  double* one = create_nvector(0);
  one[0] = 1;  // a size-0 nvector still holds entry 0
  free_nvector(one);
}

}  // namespace
