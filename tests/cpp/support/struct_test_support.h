// Builders for the structural-SVM tests: patterns and samples from literals,
// a structural model holding a given joint weight vector, and small separable
// multi-class sets.
#ifndef CORVANE_TESTS_STRUCT_TEST_SUPPORT_H
#define CORVANE_TESTS_STRUCT_TEST_SUPPORT_H

#include <random>
#include <utility>
#include <vector>

#include "svm/kernel.h"
#include "svm/learn_parms.h"
#include "svm/sparse_vector.h"
#include "svm_struct/multiclass_model.h"
#include "svm_test_support.h"

inline pattern make_pattern(const entry_list& entries) {
  return pattern{create_example(0, 0, 0, 1.0, make_vector(entries))};
}

struct labelled {
  int32_t class_number;
  entry_list entries;
};

// Examples numbered 0..n-1 in doc_index, as the example reader numbers them.
inline sample make_sample(const std::vector<labelled>& examples) {
  sample s{static_cast<int32_t>(examples.size()),
           static_cast<example*>(my_malloc(sizeof(example) * examples.size()))};
  int32_t k = 0;
  for (const labelled& e : examples) k = std::max(k, e.class_number);
  for (size_t i = 0; i < examples.size(); i++) {
    s.examples[i].x = make_pattern(examples[i].entries);
    s.examples[i].x.doc->doc_index = static_cast<int32_t>(i);
    s.examples[i].y = label{examples[i].class_number, k, nullptr};
  }
  return s;
}

// The parameter values the classifier step uses.
inline struct_learn_parm classifier_struct_parms(double C) {
  struct_learn_parm sparm{};
  sparm.epsilon = 0.1;
  sparm.new_constraint_limit = 100.0;
  sparm.ccache_size = 5;
  sparm.batch_size = 100.0;
  sparm.C = C;
  sparm.slack_norm = 1;
  sparm.loss_type = 2;
  sparm.loss_function = 0;
  sparm.delta_ell = 1.0;
  return sparm;
}

inline void classifier_learn_parms(learn_parm* lparm, kernel_parm* kparm) {
  set_learning_defaults(lparm, kparm);
  lparm->slack_cost = 99999999.0;
  lparm->tube_epsilon = 0.001;
  lparm->use_threshold = 1;
  lparm->shrink_after = 100;
  lparm->bound_epsilon = 1e-10;
}

// A linear svm_model with one support vector: the joint weight vector w[1..size].
inline structmodel model_with_weights(const std::vector<double>& w) {
  const auto size = static_cast<int32_t>(w.size());
  std::vector<double> dense(w.size() + 1, 0.0);
  for (size_t i = 0; i < w.size(); i++) dense[i + 1] = w[i];
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  learn_parm unused;
  set_learning_defaults(&unused, &m->kernel_parm);
  m->max_feature_index = size;
  m->sv_count = 2;
  m->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * 2));
  m->alpha = static_cast<double*>(my_malloc(sizeof(double) * 2));
  m->support_vectors[0] = nullptr;
  m->alpha[0] = 0;
  m->support_vectors[1] =
      create_example(-1, 0, 0, 0.0, create_svector_n(dense.data(), size, nullptr, 1.0));
  m->alpha[1] = 1.0;
  add_weight_vector_to_linear_model(m);
  return structmodel{m->linear_weights, m, size, 0};
}

// k classes in F = k features: class c has a large entry at feature c and small
// noise elsewhere, so the set is separable with margin.
inline std::vector<labelled> separable_set(int32_t k, int32_t per_class, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::vector<labelled> examples;
  for (int32_t i = 0; i < per_class * k; i++) {
    const int32_t c = i % k + 1;
    entry_list entries;
    for (int32_t f = 1; f <= k; f++)
      entries.emplace_back(f, f == c ? 1.0f + noise(generator) : noise(generator));
    examples.push_back({c, entries});
  }
  return examples;
}

#endif
