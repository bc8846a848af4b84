// Helpers on dense arrays of double: reductions, small square-matrix products
// and updates (matrices are arrays of row pointers), an in-place sort and a
// matrix dump to a text file.
//
// Lengths come as `int const&`; a length <= 0 means an empty array, which is
// never read. Every reduction starts at 0.0 and adds its terms in index order
// 0, 1, ..., n-1, so results are reproducible to the last bit.
#ifndef CORVANE_NUMERIC_VECTOR_OPS_H
#define CORVANE_NUMERIC_VECTOR_OPS_H

// Entropy of p normalised to sum 1; entries at or below 1e-30 contribute nothing.
double safe_entropy(double* p, int const& n);

// Index of the first largest element (ties keep the lowest index, a NaN is never
// taken over the running best); 0 when n <= 1.
int argmax(double* v, int const& n);

double dotprod(double* a, double* b, int const& n);

// y = x^T A (row vector times matrix): y[i] = sum_j x[j] * A[j][i].
void matrixprod(double* x, double** A, double* y, int const& n);
// y = A x (matrix times column vector): y[i] = sum_j A[i][j] * x[j].
void matrixprod(double** A, double* x, double* y, int const& n);

// A += c * u v^T.
void addmatrix(double** A, double* u, double* v, int const& n, double c);
// A += c * (u v^T + v u^T).
void addmatrix2(double** A, double* u, double* v, int const& n, double c);

// Squared Euclidean norm (no square root).
double L2Norm(double* v, int const& n);
// Sum of the positive entries: a negative entry adds 0, not its absolute value.
double L1Norm(double* v, int const& n);
// Squared Euclidean distance (no square root).
double L2Dist(double* a, double* b, int const& n);

// Sorts a[lo..hi] (both inclusive) ascending in place; lo >= hi changes nothing.
void quickSort(double* a, int lo, int hi);

// Writes A (rows x cols) to the text file at path, each value as "%.10f "
// and each row ended by a newline. When the file cannot be opened nothing is
// written.
void printf_mat(const char* path, double** A, int const& rows, int const& cols);

#endif
