// The classifier step: train the multi-class linear classifier on the current
// document codes with the structural SVM and move its weights, threshold, dual
// variables and objective into the model.
//
// The codes reach the learner in memory, each rounded as the example file
// would round it; the file form stays for retraining a saved model. Classes
// and features count from 1 inside the learner: learned weight j*F + k + 1
// belongs to class j, topic k (F = K, every topic is kept). Classes no training
// document has get zero weights; the learner's class count k is the highest
// class present, so without the highest classes its vectors are shorter than K*L.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "numeric/threads.h"
#include "svm_struct/classifier.h"

namespace {

// Documents a thread rounds at a time.
constexpr int kDocumentsPerChunk = 64;

}  // namespace

ClassifierSettings Corvane::classifier_settings() const {
  ClassifierSettings settings;
  settings.C = C;
  settings.delta_ell = delta_ell;
  settings.dense_working_set = dense_working_set;
  return settings;
}

void Corvane::set_init_param(struct_learn_parm* sparm, learn_parm* lparm, kernel_parm* kparm,
                             int* alg_type) const {
  *alg_type = 0;
  ClassifierSettings settings = classifier_settings();
  settings.C = -0.01;
  fill_learner_records(settings, sparm, lparm, kparm);
}

void Corvane::run_classifier(ClassifierExamples& examples, const Params* params) {
  const int n = examples.count();
  const int K = num_topics, L = num_labels;
  const int type = params->svm_alg_type;
  if (type != 0 && type != 2 && type != 3) host::fatal("svm_alg_type_ must be 0, 2 or 3.");
  ClassifierSettings settings = classifier_settings();
  if (type != 0) settings.C = C * n;

  std::vector<char> present(static_cast<size_t>(std::max(L, 0)), 0);
  for (int i = 0; i < n; ++i) {
    const int j = examples.get().examples[i].y.class_number - 1;
    if (j >= 0 && j < L) present[j] = 1;
  }

  WarmStart start;
  if (type == 3) {
    const int length =
        std::min(K * L, std::max(1, examples.highest_class()) * examples.feature_count());
    svm_weights.assign(static_cast<size_t>(K) * L + 1, 0.0);
    for (int i = 0; i < length; ++i) svm_weights[i + 1] = eta[i];
    start = WarmStart{svm_weights.data(), length};
  }
  const ClassifierResult result =
      train_structural_classifier(examples, settings, type, type == 3 ? &start : nullptr);

  // Dual rows of the learner hold k classes; mu rows hold L.
  const int k = result.class_count;
  std::fill(mu.begin(), mu.begin() + std::min(mu.size(), static_cast<size_t>(n) * L), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < k && c < L; ++c) {
      const size_t position = static_cast<size_t>(i) * L + c;
      if (position < mu.size()) mu[position] = result.duals[static_cast<size_t>(i) * k + c];
    }
  }

  eta_offset = result.threshold;
  eta = class_major_weights(result, K, L, present);
  svm_objective = result.objective;
  last_classifier =
      ClassifierReport{result.iterations, result.constraints, result.objective, result.seconds};
}

void Corvane::train_classifier(JointExamples& parts, const Corpus& labels, const Params* params) {
  const int n = parts.count();
  const int K = num_topics, L = num_labels;
  const int type = params->svm_alg_type;
  if (type != 0 && type != 2 && type != 3) host::fatal("svm_alg_type_ must be 0, 2 or 3.");
  ClassifierSettings settings = classifier_settings();
  settings.C = C * n;

  std::vector<char> present(static_cast<size_t>(std::max(L, 0)), 0);
  for (int i = 0; i < labels.num_docs; ++i) {
    const int j = labels.docs[i].label;
    if (j >= 0 && j < L) present[j] = 1;
  }

  WarmStart start;
  if (type == 3) {
    const int length = std::min(K * L, std::max(1, parts.highest_class()) * parts.feature_count());
    svm_weights.assign(static_cast<size_t>(K) * L + 1, 0.0);
    for (int i = 0; i < length; ++i) svm_weights[i + 1] = eta[i];
    start = WarmStart{svm_weights.data(), length};
  }
  const ClassifierResult result =
      train_structural_classifier(parts, settings, type, type == 3 ? &start : nullptr);
  eta_offset = result.threshold;
  eta = class_major_weights(result, K, L, present);
  svm_objective = result.objective;
  last_classifier =
      ClassifierReport{result.iterations, result.constraints, result.objective, result.seconds};
}

void Corvane::svmStructSolver(const std::string& filename, const Params* params, double*) {
  ClassifierExamples examples(filename);
  run_classifier(examples, params);
}

void Corvane::train_classifier(const Corpus* corpus, const double* const* theta,
                               const Params* params) {
  const int n = corpus->num_docs;
  const int K = num_topics;
  // The learner sees each code as the example file would hand it over.
  std::vector<double> values(static_cast<size_t>(n) * std::max(K, 0));
  parallel::run(n, thread_count(), kDocumentsPerChunk, [&](const parallel::Worker&, int d) {
    for (int k = 0; k < K; ++k)
      values[static_cast<size_t>(d) * K + k] = code_as_written(theta[d][k]);
  });
  std::vector<int> labels(static_cast<size_t>(n));
  for (int d = 0; d < n; ++d) labels[d] = corpus->docs[d].label;
  ClassifierExamples examples(n, K, values, labels.data());
  run_classifier(examples, params);
}

void Corvane::learn_svm(const std::string& dir, const double& C_, const double& ell) {
  load_model(dir + "/final");
  C = C_;
  delta_ell = ell;
  Params params;
  params.delta_ell = static_cast<float>(delta_ell);
  params.initial_c = static_cast<float>(C);
  params.lambda = static_cast<float>(lambda);
  params.rho = static_cast<float>(rho);
  params.class_num = num_labels;
  params.ntopics = num_topics;
  params.svm_alg_type = 2;
  svmStructSolver(get_train_filename(dir, &params), &params, mu.data());

  const std::string test_file = get_test_filename(dir, &params);
  int count = 0;
  readLowDimData(test_file, count);
  if (count == 0) host::fatal("document-code file %s holds no documents.", test_file.c_str());
  int correct = 0;
  for (int i = 0; i < count; ++i) {
    if (predict(lowdim_data[i].data()) == lowdim_labels[i]) ++correct;
  }
  const double accuracy = static_cast<double>(correct) / count;
  {
    File results = open_file("overall-res.txt", "a");
    std::fprintf(results.get(),
                 "setup (K: %d; C: %.3f; fold: %d; ell: %.2f; lambda: %.2f; rho: %.4f; svm_alg: "
                 "%d; maxIt: %d): accuracy %.3f; avgNonZeroWrdCode: %.5f\n",
                 num_topics, C, 0, ell, lambda, rho, 2, 0, accuracy, 0.0);
  }
  save_model(dir + "/final", -1);
  lowdim_data.clear();
  lowdim_labels.clear();
}
