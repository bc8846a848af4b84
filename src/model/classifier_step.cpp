// The classifier step: train the multi-class linear classifier on the current
// document codes with the structural SVM and move its weights, threshold, dual
// variables and objective into the model.
//
// The codes go through an example file, whose reader numbers classes and
// features from 1: learned weight j*F + k + 1 belongs to class j, topic k
// (F = K, every topic is written). Classes no training document has get zero
// weights; the learner's class count k is the highest class present, so
// without the highest classes its vectors are shorter than K*L.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "svm/svm_common.h"
#include "svm_struct/multiclass_model.h"
#include "svm_struct/struct_learners.h"

namespace {

// Largest feature number over the examples: F of the learner's weight layout.
int feature_count(const sample& examples) {
  int F = 0;
  for (int i = 0; i < examples.n; ++i) {
    const svector* features = examples.examples[i].x.doc->features;
    if (features == nullptr) continue;
    for (const word* w = features->entries; w->feature_number != 0; ++w)
      F = std::max(F, static_cast<int>(w->feature_number));
  }
  return F;
}

}  // namespace

void Corvane::set_init_param(struct_learn_parm* sparm, learn_parm* lparm, kernel_parm* kparm,
                             int* alg_type) const {
  *alg_type = 0;
  verbosity = 0;
  struct_verbosity = 0;

  sparm->epsilon = 0.1;
  sparm->new_constraint_limit = 100.0;
  sparm->ccache_size = 5;
  sparm->batch_size = 100.0;
  sparm->C = -0.01;
  sparm->custom_option_count = 0;
  sparm->slack_norm = 1;
  sparm->loss_type = 2;
  sparm->loss_function = 0;
  sparm->delta_ell = delta_ell;

  lparm->slack_cost = 99999999.0;
  lparm->tube_epsilon = 0.001;
  lparm->cost_ratio = 1.0;
  lparm->positive_fraction = -1.0;
  lparm->use_threshold = 1;
  lparm->qp_size_max = 10;
  lparm->new_vars_per_qp = 0;
  lparm->cache_megabytes = 40;
  lparm->kt_epsilon = 0.001;
  lparm->shrink_after = 100;
  lparm->stall_limit = 100000;
  lparm->drop_inconsistent = 0;
  lparm->skip_final_check = 0;
  lparm->leave_one_out = 0;
  lparm->loo_rho = 1.0;
  lparm->xi_alpha_depth = 0;
  lparm->prediction_file = "trans_predictions";
  lparm->alpha_file.clear();
  lparm->bound_epsilon = 1e-10;
  lparm->unlabeled_cost_ratio = 1.0;
  lparm->unlabeled_bound = 0.00001;

  kparm->kernel_type = LINEAR;
  kparm->poly_degree = 3;
  kparm->rbf_gamma = 1.0;
  kparm->coef_lin = 1.0;
  kparm->coef_const = 1.0;
  std::snprintf(kparm->custom, sizeof kparm->custom, "%s", "empty");
  kparm->gram_matrix = nullptr;

  parse_struct_parameters(sparm);
}

void Corvane::svmStructSolver(const std::string& filename, const Params* params, double*) {
  struct_learn_parm sparm{};
  learn_parm lparm;
  kernel_parm kparm{};
  int alg_type = 0;
  set_init_param(&sparm, &lparm, &kparm, &alg_type);
  sparm.C = C;

  sample examples = read_struct_examples(filename, &sparm);
  const int n = examples.n;
  const int K = num_topics, L = num_labels;
  std::vector<char> present(static_cast<size_t>(std::max(L, 0)), 0);
  for (int i = 0; i < n; ++i) {
    const int j = examples.examples[i].y.class_number - 1;
    if (j >= 0 && j < L) present[j] = 1;
  }

  structmodel sm{};
  switch (params->svm_alg_type) {
    case 0:
      svm_learn_struct(examples, &sparm, &lparm, &kparm, &sm, 0);
      break;
    case 2:
      sparm.C = C * n;
      svm_learn_struct_joint(examples, &sparm, &lparm, &kparm, &sm, 2);
      break;
    case 3: {
      sparm.C = C * n;
      // The learner's vector holds k*F weights, fewer than K*L when the highest
      // classes are absent: copy no more than it holds.
      int highest = 0;
      for (int i = 0; i < n; ++i)
        highest = std::max(highest, static_cast<int>(examples.examples[i].y.class_number));
      const int start_length = std::min(K * L, std::max(1, highest) * feature_count(examples));
      svm_weights.assign(static_cast<size_t>(K) * L + 1, 0.0);
      for (int i = 0; i < start_length; ++i) svm_weights[i + 1] = eta[i];
      svm_learn_struct_joint(examples, &sparm, &lparm, &kparm, &sm, 2, svm_weights.data(),
                             start_length);
      break;
    }
    default:
      host::fatal("svm_alg_type_ must be 0, 2 or 3.");
  }

  std::fill(mu.begin(), mu.begin() + std::min(mu.size(), static_cast<size_t>(n) * L), 0.0);
  const model* svm = sm.svm_model;
  const int k_learned = sparm.class_count;
  for (int i = 1; svm != nullptr && i < svm->sv_count; ++i) {
    const doc* constraint = svm->support_vectors[i];
    const double alpha = svm->alpha[i];
    if (params->svm_alg_type == 0) {
      // The slot counts k classes per example; mu rows hold L.
      const int p = constraint->dual_slot;
      const size_t position = static_cast<size_t>(p / k_learned) * L + p % k_learned;
      if (p >= 0 && position < mu.size()) mu[position] = alpha;
    } else if (params->svm_alg_type == 2 && constraint->example_classes != nullptr) {
      for (int j = 0; j < n; ++j) {
        const int c = constraint->example_classes[j];
        const size_t position = static_cast<size_t>(j) * L + c;
        if (c >= 0 && c < L && position < mu.size()) mu[position] += alpha / n;
      }
    }
  }

  eta_offset = svm != nullptr ? svm->b : 0.0;
  const int F = sparm.base_feature_count;
  for (int j = 0; j < L; ++j) {
    for (int k = 0; k < K; ++k) {
      const bool learned = j < k_learned && k < F && present[j];
      eta[static_cast<size_t>(j) * K + k] = learned ? sm.w[j * F + k + 1] : 0.0;
    }
  }
  svm_objective = sm.primal_objective;

  free_struct_sample(examples);
  free_struct_model(sm);
}

void Corvane::train_classifier(const std::string& dir, const Corpus* corpus,
                               const double* const* theta, const Params* params) {
  const std::string name = get_train_filename(dir, params);
  outputLowDimData(name, corpus, theta);
  svmStructSolver(name, params, mu.data());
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
