// The multi-class linear classifier as one component: what the topic model
// hands the structural SVM and what it gets back.
//
// Trains w (k blocks of F weights, class c's block at 1 + (c-1)F) and b by
//   min 1/2 |w|^2 + C sum xi  s.t.  w . (Psi(x_i, y_i) - Psi(x_i, y)) >= loss(y_i, y) - xi
// with margin rescaling, the n-slack learner (type 0) or the 1-slack learner
// (type 2; type 3 is type 2 from a start weight vector). Classes count from 0
// here and from 1 inside the SVM layers.
//
// Invariants: the SVM layers keep process-wide state (verbosities, the QP
// solver's adaptive settings and work areas, the allocation list): every entry
// point that reaches them holds one SvmCallScope for the whole call, and
// train_structural_classifier sets the verbosities of its own run and restores
// them.
#ifndef CORVANE_SVM_STRUCT_CLASSIFIER_H
#define CORVANE_SVM_STRUCT_CLASSIFIER_H

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "svm_struct/multiclass_model.h"

class search_team;

// The settings of one classifier training; the defaults are the classifier
// step's. C and delta_ell come from the model.
struct ClassifierSettings {
  double C = 1.0;          // the learner's C (the step passes C or C * n)
  double delta_ell = 1.0;  // the zero-one loss's value for a wrong class
  double epsilon = 0.1;    // how far a constraint may be violated at the end
  double new_constraint_limit = 100.0;
  int32_t ccache_size = 5;
  double batch_size = 100.0;  // percent of the examples per 1-slack iteration
  int32_t slack_norm = 1;
  int32_t loss_type = 2;      // margin rescaling
  int32_t loss_function = 0;  // zero-one loss scaled by delta_ell
  double slack_cost = 99999999.0;
  double tube_epsilon = 0.001;
  int32_t qp_size_max = 10;
  int32_t cache_megabytes = 40;
  double kt_epsilon = 0.001;
  int32_t shrink_after = 100;
  int32_t stall_limit = 100000;
  double bound_epsilon = 1e-10;
  // 1-slack learners: solve each working-set dual with the dense active-set
  // method (exact; the models differ from the decomposition's beyond the last
  // bits). The written entry points keep the decomposition.
  bool dense_working_set = false;
  int32_t verbosity = 0;         // of the SVM core during the run
  int32_t struct_verbosity = 0;  // of the structural learners during the run
};

// Empty when the settings and the learner type (0, 2 or 3) can be trained,
// else why not.
std::string check_classifier_settings(const ClassifierSettings& settings, int learner_type);

// The learner records of the settings, as the step configures them.
void fill_learner_records(const ClassifierSettings& settings, struct_learn_parm* sparm,
                          learn_parm* lparm, kernel_parm* kparm);

// The examples of one training, owned.
class ClassifierExamples {
 public:
  // n examples of K dense features each (feature f of example i at values[i*K + f],
  // zeros included), labels from 0. Each value becomes a feature weight exactly
  // as the example reader makes it of the same number read from text.
  ClassifierExamples(int n, int K, const std::vector<double>& values, const int* labels);
  // An example file ("K label 0:v_0 ... K-1:v_K-1" lines), read by the SVM core's reader.
  explicit ClassifierExamples(const std::string& file);
  ~ClassifierExamples();
  ClassifierExamples(const ClassifierExamples&) = delete;
  ClassifierExamples& operator=(const ClassifierExamples&) = delete;

  int count() const { return examples_.value.n; }
  // The highest class (from 1) and the largest feature number: k and F of the learner.
  int highest_class() const;
  int feature_count() const;
  sample& get() { return examples_.value; }

 private:
  // Releases what exists of the sample, also when a constructor fails half-way.
  struct Owned {
    sample value{0, nullptr};
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned();
  };
  Owned examples_;
};

// A start for w (type 3): weights[1..length], positions as in the result.
struct WarmStart {
  const double* weights = nullptr;
  int length = 0;
};

struct ClassifierResult {
  int class_count = 0;          // k: the highest class present
  int feature_count = 0;        // F
  std::vector<double> weights;  // 1 + k*F entries; class c (from 0), feature f at 1 + c*F + f
  double threshold = 0;         // b: scores are w . Psi - b
  // n*k, example-major: type 0 the alpha of the constraint on (example, class);
  // type 2 the sum over joint constraints of alpha / n for the class each chose
  // for the example; type 3 zeros.
  std::vector<double> duals;
  double objective = 0;  // the primal objective
  int iterations = 0;    // cutting-plane iterations
  int constraints = 0;   // constraints in the final working set
  double seconds = 0;    // wall-clock seconds of the learner
};

// The weights as L blocks of K (class-major, as the topic model keeps them): class
// j's weight for feature f, or 0 where the learner has none (a class no example
// has, present[j] == 0, or above its k; a feature above its F).
std::vector<double> class_major_weights(const ClassifierResult& result, int K, int L,
                                        const std::vector<char>& present);

// Trains on the examples; fatal with the check's text when the settings are
// not valid. The learner's verbosities hold only for the run.
ClassifierResult train_structural_classifier(ClassifierExamples& examples,
                                             const ClassifierSettings& settings, int learner_type,
                                             const WarmStart* start = nullptr);

// Examples of the 1-slack learner kept in parts where they are (the shards of a
// corpus, in this process or on other machines). Per cutting-plane iteration
// every part searches the most violated class of each of its examples under the
// current linear model and returns its share of the joint constraint; the
// learner adds the shares in part order and solves the working set itself.
// Each part keeps the classes its examples chose for the constraints still in
// the working set (a record per iteration), from which it forms its examples'
// duals at the end. Only the plain form with a linear kernel works this way.
class JointExamples {
 public:
  virtual ~JointExamples() = default;
  virtual int count() = 0;          // examples in all parts
  virtual int highest_class() = 0;  // k, the highest class (from 1) of any part
  virtual int feature_count() = 0;  // F, the largest feature number of any part
  // Whether the parts search on the learner's threads; parts elsewhere use their own.
  virtual bool on_learner_threads() const = 0;
  // lhs_n[1..k*F] (out) = the parts' sums of s_i Psi(x_i, y_i) - s_i Psi(x_i, ybar_i)
  // added in part order, each part's in example order; returns the sum of the
  // losses / n likewise. Each part keeps its classes as `record` and drops the
  // records not in `live`.
  virtual double search(search_team& team, structmodel* sm, struct_learn_parm* sparm,
                        int32_t record, const std::vector<int32_t>& live, double* lhs_n) = 0;
  // The final constraints' records and alphas (type 2; none for type 3): each
  // part's duals per (example, class), the sum of alpha / n over the records at
  // the class each chose for the example.
  virtual void finish(const std::vector<int32_t>& records, const std::vector<double>& alphas,
                      int k) = 0;
};

// The linear model of one search, as a part away from the learner gets it.
struct JointModel {
  std::vector<double> weights;  // 0..length: the learner's w (entry 0 unused)
  double b = 0;
  int k = 0, F = 0, n = 0;  // classes, features, examples of all parts
  double delta_ell = 1;
  int loss_type = 2, loss_function = 0;
};

// One part's examples: n examples of K dense features built as ClassifierExamples
// builds them, and the classes chosen for them by record.
class ExamplePart {
 public:
  ExamplePart(int n, int K, const std::vector<double>& values, const int* labels);
  ~ExamplePart();
  ExamplePart(const ExamplePart&) = delete;
  ExamplePart& operator=(const ExamplePart&) = delete;

  int count() const;
  int highest_class() const;
  int feature_count() const;
  // This part's share of the joint constraint (see JointExamples::search) into
  // lhs[1..k*F] (cleared first); returns its sum of losses / n, n the examples
  // of all parts.
  double search(search_team& team, structmodel* sm, struct_learn_parm* sparm, int32_t n,
                int32_t record, const std::vector<int32_t>& live, double* lhs);
  // The same for a model sent from elsewhere, on threads of its own.
  double search(const JointModel& model, int32_t record, const std::vector<int32_t>& live,
                double* lhs);
  // count() x k duals (see JointExamples::finish); n is the examples of all parts.
  std::vector<double> duals(const std::vector<int32_t>& records, const std::vector<double>& alphas,
                            int n, int k) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Trains the 1-slack learner (type 2 or 3) on examples in parts; the duals stay
// with the parts (result.duals is empty). Fatal with the check's text when the
// settings are not valid, and for type 0, which needs every example at hand.
ClassifierResult train_structural_classifier(JointExamples& parts,
                                             const ClassifierSettings& settings, int learner_type,
                                             const WarmStart* start = nullptr);

// The QP solver's adaptive settings as the six numbers a checkpoint keeps
// (sweep budget, precision, dependence threshold, solves, two-variable solves,
// failed solves), and back: a training resumed from a checkpoint goes on as one
// that never stopped.
using SolverSettings = std::array<double, 6>;
SolverSettings saved_solver_settings();
void restore_solver_settings(const SolverSettings& saved);

// Owns the SVM layers' process-wide state for one entry-point call: the QP
// solver's adaptive settings and the C generator start as in a fresh process
// (the solver's work areas stay), the verbosities are put back on exit, and a call that ends in an
// exception frees every block the SVM layers still hold.
class SvmCallScope {
 public:
  SvmCallScope();
  ~SvmCallScope();
  SvmCallScope(const SvmCallScope&) = delete;
  SvmCallScope& operator=(const SvmCallScope&) = delete;

 private:
  int32_t verbosity_;
  int32_t struct_verbosity_;
  int exceptions_;
};

#endif
