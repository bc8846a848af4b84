// The multi-class structural model: inputs are sparse vectors, outputs one of
// k classes, and the joint feature map Psi(x, y) copies x into the block of a
// k * F long weight vector that belongs to class y (feature f of class c sits at
// (c - 1) * F + f). These are the records the cutting-plane learners share and
// the application functions they call.
//
// Invariants: class numbers are 1-based; a class number below 0.9 is the empty
// label. init_struct_model must run before psi, the searches and prediction,
// which read k and F from the parameters. A structmodel's w is the
// linear_weights array of its svm_model and goes with it.
#ifndef CORVANE_SVM_STRUCT_MULTICLASS_MODEL_H
#define CORVANE_SVM_STRUCT_MULTICLASS_MODEL_H

#include <cstdint>
#include <vector>
#include <cstdio>
#include <string>

#include "svm/svm_common.h"

// Process-wide verbosity of the structural learners (0 silent).
extern int32_t struct_verbosity;

struct pattern {
  struct doc* doc;  // the example's feature vector; owned
};

struct label {
  int32_t class_number;  // 1..k; below 0.9 (0 or -1) is the empty label
  int32_t class_count;   // k
  double* scores;        // k + 1 decision values (entry 0 unused) from prediction, or null; owned
};

struct example {
  pattern x;
  label y;
};

struct sample {
  int32_t n;
  example* examples;  // n examples, owned
};

struct structmodel {
  double* w;         // 1..size_psi; the linear_weights of svm_model
  model* svm_model;  // support vectors are the learner's constraints; owned
  int32_t size_psi;  // k * F
  double primal_objective;
  // Set by the learners: cutting-plane iterations run, and constraints in the
  // final working set. Zero in every other structmodel.
  int32_t iterations = 0;
  int32_t constraints = 0;
};

constexpr int STRUCT_CUSTOM_OPTIONS = 20;
constexpr int STRUCT_CUSTOM_OPTION_SIZE = 300;

struct WorkingSetDual;

// Sees each working-set dual of a 1-slack run as it is solved: the problem, the
// alphas it starts from and ends with, and the solve's seconds. For recording
// problems (bench/record_working_sets.cpp); nothing in the package sets one.
using working_set_observer = void (*)(const WorkingSetDual& problem,
                                      const std::vector<double>& start,
                                      const std::vector<double>& solved, double seconds,
                                      void* context);

struct struct_learn_parm {
  double epsilon;               // precision to which the constraints must hold
  double new_constraint_limit;  // n-slack: new constraints before the QP is solved again
  int32_t ccache_size;          // 1-slack: constraints cached per example
  double batch_size;            // 1-slack: batch, in percent of the training set
  double C;
  char custom_options[STRUCT_CUSTOM_OPTIONS][STRUCT_CUSTOM_OPTION_SIZE];
  int32_t custom_option_count;
  int32_t slack_norm;          // 1 = L1, 2 = L2
  int32_t loss_type;           // 1 = slack rescaling, otherwise margin rescaling
  int32_t loss_function;       // 0 = zero-one scaled by delta_ell, 1 = squared class difference
  int32_t class_count;         // k, set by init_struct_model
  int32_t base_feature_count;  // F, set by init_struct_model
  double delta_ell;
  // 1-slack: the working-set dual solved densely (working_set_qp.h) instead of
  // by the SVM core's decomposition; the R layer's training only.
  bool dense_working_set = false;
  working_set_observer observe_working_set = nullptr;
  void* observer_context = nullptr;
};

struct constset {
  int32_t count;
  doc** lhs;    // constraint vectors
  double* rhs;  // right-hand sides
};

// Carries nothing in this application.
struct struct_test_stats {};

// Training set from an example file (labels and features from 1 after reading).
sample read_struct_examples(const std::string& file, struct_learn_parm* sparm);
// Sets k, F and size_psi; the SVM parameter records are not touched.
void init_struct_model(sample sample, structmodel* sm, struct_learn_parm* sparm, learn_parm* lparm,
                       kernel_parm* kparm);
// Empty working set.
constset init_struct_constraints(sample sample, structmodel* sm, struct_learn_parm* sparm);
// New one-element list (owned by the caller) in class y's block, kernel_group y.
svector* psi(pattern x, label y, structmodel* sm, struct_learn_parm* sparm);
double loss(label y, label ybar, struct_learn_parm* sparm);
// loss() of classes y and ybar for the two loss functions there are (0 and 1),
// inline for the searches' per-class loops; false for any other.
inline bool known_loss(int32_t y, int32_t ybar, const struct_learn_parm* sparm, double* value) {
  if (sparm->loss_function == 0) {
    *value = y == ybar ? 0.0 : sparm->delta_ell;
  } else if (sparm->loss_function == 1) {
    const int32_t difference = y - ybar;
    *value = static_cast<double>(difference * difference);
  } else {
    return false;
  }
  return true;
}
int empty_label(label y);
// The searches: with a linear model they allocate nothing and, below
// struct_verbosity 3, print nothing, so several threads may run them at once.
label find_most_violated_constraint_slackrescaling(pattern x, label y, structmodel* sm,
                                                   struct_learn_parm* sparm);
label find_most_violated_constraint_marginrescaling(pattern x, label y, structmodel* sm,
                                                    struct_learn_parm* sparm);
// Cuts the features of x beyond F in place; the label owns its scores.
label classify_struct_example(pattern x, structmodel* sm, struct_learn_parm* sparm);
int finalize_iteration(double ceps, int cached_constraint, sample sample, structmodel* sm,
                       constset cset, double* alpha, struct_learn_parm* sparm);
// Compacts a linear model into its weight vector.
void print_struct_learning_stats(sample sample, structmodel* sm, constset cset, double* alpha,
                                 struct_learn_parm* sparm);
void print_struct_testing_stats(sample sample, structmodel* sm, struct_learn_parm* sparm,
                                struct_test_stats* teststats);
void eval_prediction(int32_t exnum, example ex, label prediction, structmodel* sm,
                     struct_learn_parm* sparm, struct_test_stats* teststats);

// Fatal "file could not be opened".
void write_struct_model(const std::string& file, structmodel* sm, struct_learn_parm* sparm);
// Sets k, F and loss_function in sparm; a linear model gets its weight vector.
structmodel read_struct_model(const std::string& file, struct_learn_parm* sparm);
void write_label(std::FILE* file, label y);

void free_pattern(pattern x);
void free_label(label y);
void free_struct_model(structmodel sm);
void free_struct_sample(sample s);

void parse_struct_parameters(struct_learn_parm* sparm);
void parse_struct_parameters_classify(struct_learn_parm* sparm);
void print_struct_help();
void print_struct_help_classify();
void svm_struct_learn_api_init(int argc, char* argv[]);
void svm_struct_learn_api_exit();
void svm_struct_classify_api_init(int argc, char* argv[]);
void svm_struct_classify_api_exit();

void printIntArray(int* a, int n);
void printDoubleArray(double* a, int n);
void printWordArray(word* entries);
// w[0..size-1], then the 2n slack entries scaled by 1/sqrt(2C); only the first
// `available` entries of w exist and are printed.
void printW(double* w, int32_t size, int32_t n, double C, int32_t available);

#endif
