// Every class's decision value of one example under a linear model, straight
// from the weight vector: what classify_example gives on Psi(x, c) for each c,
// bit for bit, without building Psi (no allocation, safe on several threads).
#ifndef CORVANE_SVM_STRUCT_CLASS_SCORES_H
#define CORVANE_SVM_STRUCT_CLASS_SCORES_H

#include <cstdint>
#include <vector>

#include "svm/svm_common.h"

// scores[c] (out), c = 1..k: the products of the entries (up to the
// terminator) with the weights of class c's block, summed in entry order,
// times factor, less m->b; entries beyond m->max_feature_index count 0. All
// classes advance entry by entry, so the k sums do not wait on each other.
void linear_class_scores(const model* m, const word* entries, double factor, int32_t k, int32_t F,
                         double* scores);

// Room for k + 1 class scores, on the stack for the usual class counts.
class score_buffer {
 public:
  explicit score_buffer(int32_t k) {
    if (k + 1 > kLocal) heap_.resize(static_cast<size_t>(k) + 1);
  }
  double* data() { return heap_.empty() ? local_ : heap_.data(); }

 private:
  static constexpr int32_t kLocal = 64;
  double local_[kLocal];
  std::vector<double> heap_;
};

#endif
