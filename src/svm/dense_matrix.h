// Dense matrices (records of row arrays) and nvectors (n + 1 doubles indexed
// 0..n) of the SVM solver core. Every result is new and owned by the caller:
// matrices go back through free_matrix, nvectors through free_nvector.
// Sums run in increasing index order starting from 0.0.
#ifndef CORVANE_SVM_DENSE_MATRIX_H
#define CORVANE_SVM_DENSE_MATRIX_H

#include "svm/svm_common.h"

// n x m, contents not initialised.
matrix* create_matrix(int32_t n, int32_t m);
// Resizes `resized` (null: creates one) to n x m, keeping the top-left values
// that stay inside; new rows and columns are not initialised.
matrix* realloc_matrix(matrix* resized, int32_t n, int32_t m);
void free_matrix(matrix* a);

double* create_nvector(int32_t n);
// Sets entries 0..n to 0; nothing for n < 0.
void clear_nvector(double* vector, int32_t n);
void free_nvector(double* vector);

matrix* copy_matrix(matrix* a);
matrix* transpose_matrix(matrix* a);
// Lower-triangular L with A = L L^T, reading only A's upper triangle; a
// non-positive pivot prints a warning and the computation goes on.
matrix* cholesky_matrix(matrix* a);
// Diagonal (first n entries of an nvector) of a Cholesky factor whose pivots
// <= epsilon are zeroed: a non-zero entry marks a row independent of the earlier.
double* find_indep_subset_of_matrix(matrix* a, double epsilon);
matrix* invert_ltriangle_matrix(matrix* l);
// w[j] = sum_i v[i] A[i][j] (size m).
double* prod_nvector_matrix(double* v, matrix* a);
// w[i] = sum_j A[i][j] v[j] (size n).
double* prod_matrix_nvector(matrix* a, double* v);
// As above over the lower triangle only.
double* prod_nvector_ltmatrix(double* v, matrix* a);
double* prod_ltmatrix_nvector(matrix* a, double* v);
matrix* prod_matrix_matrix(matrix* a, matrix* b);
void print_matrix(matrix* a);

#endif
