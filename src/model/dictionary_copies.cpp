// Copies between the dictionary rows and a flat vector of rows * K values
// (row r, topic k at r*K + k).
#include "model/corvane.h"

void Corvane::set_param(const double* src, const int&, const int& rows) {
  const int K = num_topics;
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < K; ++k) beta[r][k] = src[static_cast<size_t>(r) * K + k];
}

void Corvane::get_param(double* dst, const int&, const int& rows) const {
  const int K = num_topics;
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < K; ++k) dst[static_cast<size_t>(r) * K + k] = beta[r][k];
}
