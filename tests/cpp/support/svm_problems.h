// Small SVM problems for the optimiser and learner tests: seeded random
// sparse examples, the settings the learners are driven with, and
// independent checks of a solution (margins computed from scratch).
#ifndef CORVANE_TESTS_SVM_PROBLEMS_H
#define CORVANE_TESTS_SVM_PROBLEMS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "svm/kernel.h"
#include "svm/learn_parms.h"
#include "svm/sparse_vector.h"
#include "svm/svm_common.h"
#include "svm_test_support.h"

namespace svm_problems {

// A small linear congruential generator: the tests must not depend on rand().
class generator {
 public:
  explicit generator(uint32_t seed) : state_(seed) {}
  double uniform() {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) / 16777216.0;
  }

 private:
  uint32_t state_;
};

// Examples owned by the set (released deep); doc_index = position.
struct example_set {
  std::vector<doc*> docs;
  example_set() = default;
  example_set(const example_set&) = delete;
  example_set& operator=(const example_set&) = delete;
  ~example_set() { release(); }
  void release() {
    for (doc* d : docs) free_example(d, 1);
    docs.clear();
  }
  doc** data() { return docs.data(); }
  int32_t size() const { return static_cast<int32_t>(docs.size()); }
  void add(const entry_list& entries, int32_t slack_index = 0, double cost_factor = 1.0,
           int32_t query_id = 0) {
    docs.push_back(
        create_example(size(), query_id, slack_index, cost_factor, make_vector(entries)));
  }
};

// n examples over `features` features, about `density` of them set, weights
// in [-1, 1] plus `shift` on feature 1.
inline void add_random_examples(example_set& set, generator& random, int32_t n, int32_t features,
                                double density, double shift = 0.0, int32_t slack_sets = 0) {
  for (int32_t i = 0; i < n; i++) {
    entry_list entries;
    for (int32_t f = 1; f <= features; f++) {
      if (f == 1 || random.uniform() < density) {
        entries.emplace_back(f,
                             static_cast<float>(2 * random.uniform() - 1 + (f == 1 ? shift : 0)));
      }
    }
    const int32_t slack = slack_sets > 0 ? 1 + i % slack_sets : 0;
    set.add(entries, slack);
  }
}

inline kernel_parm make_kernel(int32_t type, double gamma = 0.5) {
  learn_parm learn;
  kernel_parm kernel;
  set_learning_defaults(&learn, &kernel);
  kernel.kernel_type = type;
  kernel.rbf_gamma = gamma;
  return kernel;
}

inline learn_parm make_learn_parm(double cost, double epsilon = 1e-4) {
  learn_parm learn;
  kernel_parm kernel;
  set_learning_defaults(&learn, &kernel);
  learn.slack_cost = cost;
  learn.kt_epsilon = epsilon;
  learn.shrink_after = 100;
  return learn;
}

// Margins sum_j a_j y_j K(i, j) from scratch.
inline std::vector<double> margins(doc** docs, int32_t n, const std::vector<double>& alphas,
                                   const std::vector<int32_t>& labels, kernel_parm* kernel_parm) {
  std::vector<double> result(n, 0.0);
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      if (alphas[j] != 0)
        result[i] += alphas[j] * labels[j] * kernel(kernel_parm, docs[i], docs[j]);
    }
  }
  return result;
}

// Per-example alphas (alpha * y of the model divided by y) from a model whose
// support vectors carry their doc_index.
inline std::vector<double> alphas_of(const model* m, int32_t n) {
  std::vector<double> alphas(n, 0.0);
  for (int32_t k = 1; k < m->sv_count; k++) {
    alphas[m->support_vectors[k]->doc_index] = std::fabs(m->alpha[k]);
  }
  return alphas;
}

inline model* new_model() {
  return static_cast<model*>(my_malloc(sizeof(model)));
}

}  // namespace svm_problems

#endif
