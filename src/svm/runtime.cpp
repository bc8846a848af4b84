// Processor time and the small integer helpers of the SVM layers.
#include <ctime>

#include "svm/svm_common.h"

double get_runtime() {
  const clock_t now = std::clock();
  return static_cast<double>(now) * 100.0 / static_cast<double>(CLOCKS_PER_SEC);
}

int32_t minl(int32_t a, int32_t b) {
  return a < b ? a : b;
}
int32_t maxl(int32_t a, int32_t b) {
  return a > b ? a : b;
}
