// The classifier component: settings and their check, the examples in memory
// or from a file, one training call and the scope of the SVM layers' state.
#include "svm_struct/classifier.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "host/host_io.h"
#include "numeric/c_rand.h"
#include "svm/example_files.h"
#include "svm/learn_parms.h"
#include "svm/qp_solver.h"
#include "svm/kernel.h"
#include "svm/sparse_vector.h"
#include "svm_struct/parallel_searches.h"
#include "svm_struct/struct_learners.h"

namespace {

// Turns settings and labelled rows into the records of the SVM layers, runs a learner and copies
// its result out before the learner's model is freed. Settings are checked, written over the
// learners' defaults and used for the run; weights and duals are then read from the structmodel.
// When the examples are split into parts, each ExamplePart answers a search with its share of a
// joint constraint and remembers the classes chosen, so that duals can later be rebuilt from
// record numbers. The verbosities, the QP settings and the random generator are process-wide, so
// scope objects or explicit resets manage them.
bool positive(double value) {
  return std::isfinite(value) && value > 0;
}

// Sets both verbosities for one run and puts the previous values back.
class VerbosityScope {
 public:
  // The old values are read in the initialiser list, before the body overwrites the globals.
  // Scopes must therefore nest: each one restores what it found, also when an exception unwinds
  // the training.
  VerbosityScope(int32_t svm, int32_t structural)
      : verbosity_(verbosity), struct_verbosity_(struct_verbosity) {
    verbosity = svm;
    struct_verbosity = structural;
  }
  ~VerbosityScope() {
    verbosity = verbosity_;
    struct_verbosity = struct_verbosity_;
  }
  VerbosityScope(const VerbosityScope&) = delete;
  VerbosityScope& operator=(const VerbosityScope&) = delete;

 private:
  int32_t verbosity_;
  int32_t struct_verbosity_;
};

// The example reader's class: the label read as a number, plus one, truncated
// after adding 0.1.
int32_t class_of(double target) {
  // The 0.1 absorbs a target just below a whole number: 2.95 becomes 3.05 and class 3, while 2.8
  // becomes 2.9 and class 2.
  return static_cast<int32_t>(target + 0.1);
}

// Each label carries the class count k beside its own class, so k has to be known before the first
// label is written. Targets 1, 3, 2 give k = 3 in all three labels. The range check runs over
// every target before any label changes.
void label_examples(sample* examples, const double* targets) {
  int32_t k = 0;
  for (int32_t i = 0; i < examples->n; i++) k = std::max(k, class_of(targets[i]));
  for (int32_t i = 0; i < examples->n; i++) {
    // Targets are 1-based here, so a caller's 0-based label of -1 arrives as 0.0 and ends the
    // call.
    if (targets[i] < 1.0) {
      host::fatal("\nERROR: The class label '%f' of example number %d is not greater than '1'!\n",
                  targets[i], i + 1);
    }
  }
  for (int32_t i = 0; i < examples->n; i++) {
    examples->examples[i].y = label{class_of(targets[i]), k, nullptr};
  }
}

// Dual variables per (example, class) from the support vectors, as the result
// documents them.
std::vector<double> duals_of(const model* svm, int learner_type, int32_t n, int32_t k) {
  // Row-major by example: the dual of example i and 0-based class c sits at i * k + c. With k = 3,
  // example 2 and class 1 use slot 7. Negative sizes count as 0.
  std::vector<double> duals(static_cast<size_t>(std::max(n, 0)) * std::max(k, 0), 0.0);
  // Type 3 still gets the full n x k table, filled with zeros, so the result's shape does not
  // depend on the learner.
  if (svm == nullptr || learner_type == 3) return duals;
  for (int32_t i = 1; i < svm->sv_count; ++i) {
    const doc* constraint = svm->support_vectors[i];
    const double alpha = svm->alpha[i];
    if (learner_type == 0) {
      // For the n-slack learner the slot is already the index into the n x k table, so the value
      // is assigned. A slot outside the table is skipped.
      const int32_t p = constraint->dual_slot;
      if (p >= 0 && static_cast<size_t>(p) < duals.size()) duals[p] = alpha;
    } else if (constraint->example_classes != nullptr) {
      for (int32_t j = 0; j < n; ++j) {
        const int32_t c = constraint->example_classes[j];
        // A joint constraint picks one class per example, so its alpha is spread evenly: alpha 0.6
        // over n = 3 adds 0.2 to one class in each example's row. Several constraints may pick the
        // same class, hence the sum.
        if (c >= 0 && c < k) duals[static_cast<size_t>(j) * k + c] += alpha / n;
      }
    }
  }
  return duals;
}

}  // namespace

// Copies the 1-based weight vector into a K-wide row per class. The strides differ: with
// r.feature_count = 4 and K = 3, class 1 feature 0 is read from weights[5] and written to eta[3].
// Classes not present, and classes or features the model does not have, stay 0. `present` must
// cover every class below both L and r.class_count.
std::vector<double> class_major_weights(const ClassifierResult& r, int K, int L,
                                        const std::vector<char>& present) {
  std::vector<double> eta(static_cast<size_t>(K) * L, 0.0);
  if (r.weights.empty()) return eta;
  for (int j = 0; j < L && j < r.class_count; ++j) {
    if (!present[j]) continue;
    for (int f = 0; f < K && f < r.feature_count; ++f)
      eta[static_cast<size_t>(j) * K + f] =
          r.weights[static_cast<size_t>(j) * r.feature_count + f + 1];
  }
  return eta;
}

// Returns the text of the first rule broken, or an empty string when the settings pass; callers
// make a non-empty text fatal. The tests of floating-point settings are phrased so that NaN fails
// them: !(x >= 0) is true for NaN where x < 0 would not be.
std::string check_classifier_settings(const ClassifierSettings& s, int learner_type) {
  if (learner_type != 0 && learner_type != 2 && learner_type != 3)
    return "the learner type must be 0, 2 or 3.";
  if (!positive(s.C)) return "C must be positive.";
  if (!std::isfinite(s.delta_ell)) return "delta_ell must be finite.";
  if (!positive(s.epsilon)) return "epsilon must be positive.";
  if (!positive(s.new_constraint_limit)) return "new_constraint_limit must be positive.";
  if (s.ccache_size < 1) return "ccache_size must be positive.";
  if (!(s.batch_size > 0 && s.batch_size <= 100)) return "batch_size must lie in (0, 100].";
  // Only the n-slack learner, type 0, accepts the squared norm 2; the message follows the learner
  // type.
  if (s.slack_norm != 1 && !(s.slack_norm == 2 && learner_type == 0))
    return learner_type == 0 ? "slack_norm must be 1 or 2." : "slack_norm must be 1.";
  if (s.loss_function != 0 && s.loss_function != 1) return "loss_function must be 0 or 1.";
  if (!positive(s.slack_cost)) return "slack_cost must be positive.";
  if (!(s.tube_epsilon >= 0) || !std::isfinite(s.tube_epsilon))
    return "tube_epsilon must not be negative.";
  if (s.qp_size_max < 2) return "qp_size_max must be at least 2.";
  if (s.cache_megabytes < 1) return "cache_megabytes must be positive.";
  if (!positive(s.kt_epsilon)) return "kt_epsilon must be positive.";
  if (s.shrink_after < 1) return "shrink_after must be positive.";
  if (s.stall_limit < 1) return "stall_limit must be positive.";
  if (!(s.bound_epsilon >= 0) || !std::isfinite(s.bound_epsilon))
    return "bound_epsilon must not be negative.";
  return "";
}

// Fills all three records from scratch. The order matters: defaults go in first and the caller's
// settings after them, since set_learning_defaults would otherwise overwrite the values given
// here.
void fill_learner_records(const ClassifierSettings& s, struct_learn_parm* sparm, learn_parm* lparm,
                          kernel_parm* kparm) {
  *sparm = struct_learn_parm{};
  sparm->epsilon = s.epsilon;
  sparm->new_constraint_limit = s.new_constraint_limit;
  sparm->ccache_size = s.ccache_size;
  sparm->batch_size = s.batch_size;
  sparm->C = s.C;
  sparm->custom_option_count = 0;
  sparm->slack_norm = s.slack_norm;
  sparm->loss_type = s.loss_type;
  sparm->loss_function = s.loss_function;
  sparm->delta_ell = s.delta_ell;
  parse_struct_parameters(sparm);
  // Assigned after the parse, so the caller's choice stands whatever parse_struct_parameters
  // leaves in the field.
  sparm->dense_working_set = s.dense_working_set;

  *lparm = learn_parm{};
  *kparm = kernel_parm{};
  set_learning_defaults(lparm, kparm);
  lparm->learner_type = 0;
  lparm->slack_cost = s.slack_cost;
  lparm->tube_epsilon = s.tube_epsilon;
  lparm->qp_size_max = s.qp_size_max;
  lparm->cache_megabytes = s.cache_megabytes;
  lparm->kt_epsilon = s.kt_epsilon;
  lparm->shrink_after = s.shrink_after;
  lparm->stall_limit = s.stall_limit;
  lparm->bound_epsilon = s.bound_epsilon;
  kparm->gram_matrix = nullptr;
}

// Row i of `values` starts at i * K. Every feature gets an entry, zeros included, so each vector
// has K entries and a terminator. `values` must hold n * K numbers and `labels` n.
ClassifierExamples::ClassifierExamples(int n, int K, const std::vector<double>& values,
                                       const int* labels) {
  n = std::max(n, 0);
  K = std::max(K, 0);
  sample& examples = examples_.value;
  std::vector<double> targets(static_cast<size_t>(n));
  std::vector<word> entries(static_cast<size_t>(K) + 1);
  examples.examples = static_cast<example*>(my_malloc(sizeof(example) * static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < K; ++f) {
      entries[f].feature_number = f + 1;
      entries[f].weight = example_weight(values[static_cast<size_t>(i) * K + f]);
    }
    entries[K] = word{0, 0};
    // create_svector copies the entries, so the one buffer can be refilled for the next row.
    examples.examples[i].x.doc =
        create_example(i, 0, 0, 1.0, create_svector(entries.data(), "", 1.0));
    examples.examples[i].y = label{0, 0, nullptr};
    // The count grows with each finished example, so that if a later step throws, the clean-up of
    // examples_ sees only examples that were fully built.
    examples.n = i + 1;
    // Callers number classes from 0, while label_examples expects targets from 1.
    targets[i] = static_cast<double>(labels[i]) + 1.0;
  }
  label_examples(&examples, targets.data());
}

ClassifierExamples::ClassifierExamples(const std::string& file) {
  doc** docs;
  double* read_targets;
  int32_t feature_count, n;
  read_documents(file, &docs, &read_targets, &feature_count, &n);
  // The targets move into a vector so that the reader's array can be released before
  // label_examples, which may end the call on a bad label.
  const std::vector<double> targets(read_targets, read_targets + count_of(n));
  my_free(read_targets);
  sample& examples = examples_.value;
  examples.examples = static_cast<example*>(my_malloc(sizeof(example) * count_of(n)));
  for (int32_t i = 0; i < n; i++) {
    examples.examples[i].x.doc = docs[i];
    examples.examples[i].y = label{0, 0, nullptr};
  }
  examples.n = n;
  // Only the pointer array goes; the examples it pointed to now belong to the sample.
  my_free(docs);
  label_examples(&examples, targets.data());
  if (struct_verbosity > 0) host::print(" (%d examples) ", n);
}

ClassifierExamples::~ClassifierExamples() = default;

ClassifierExamples::Owned::~Owned() {
  if (value.examples != nullptr) free_struct_sample(value);
}

int ClassifierExamples::highest_class() const {
  const sample& examples = examples_.value;
  int highest = 0;
  for (int i = 0; i < examples.n; ++i)
    highest = std::max(highest, static_cast<int>(examples.examples[i].y.class_number));
  return highest;
}

// Scans every entry instead of trusting the last one, so the result does not depend on the order
// of entries. Examples without features are skipped, and 0 comes back when there are none at all.
int ClassifierExamples::feature_count() const {
  const sample& examples = examples_.value;
  int F = 0;
  for (int i = 0; i < examples.n; ++i) {
    const svector* features = examples.examples[i].x.doc->features;
    if (features == nullptr) continue;
    for (const word* w = features->entries; w->feature_number != 0; ++w)
      F = std::max(F, static_cast<int>(w->feature_number));
  }
  return F;
}

namespace {

// What the learner left in its records, but the duals.
ClassifierResult learned(const structmodel& sm, const struct_learn_parm& sparm) {
  ClassifierResult result;
  result.class_count = sparm.class_count;
  result.feature_count = sparm.base_feature_count;
  // Copies size_psi + 1 values because the weights are indexed from 1 and element 0 only keeps the
  // numbering. Without a weight vector the result's weights stay empty, which class_major_weights
  // answers with zeros.
  if (sm.w != nullptr) result.weights.assign(sm.w, sm.w + sm.size_psi + 1);
  result.threshold = sm.svm_model != nullptr ? sm.svm_model->b : 0.0;
  result.objective = sm.primal_objective;
  result.iterations = sm.iterations;
  result.constraints = sm.constraints;
  return result;
}

}  // namespace

ClassifierResult train_structural_classifier(ClassifierExamples& examples,
                                             const ClassifierSettings& settings, int learner_type,
                                             const WarmStart* start) {
  const std::string problem = check_classifier_settings(settings, learner_type);
  if (!problem.empty()) host::fatal("%s", problem.c_str());
  const auto started = std::chrono::steady_clock::now();
  VerbosityScope quiet(settings.verbosity, settings.struct_verbosity);
  struct_learn_parm sparm;
  learn_parm lparm;
  kernel_parm kparm;
  fill_learner_records(settings, &sparm, &lparm, &kparm);

  // Zero-initialised, so that the null tests in `learned` and `duals_of` see null for whatever the
  // learner does not set.
  structmodel sm{};
  if (learner_type == 0) {
    svm_learn_struct(examples.get(), &sparm, &lparm, &kparm, &sm, 0);
  } else if (learner_type == 2 || start == nullptr) {
    svm_learn_struct_joint(examples.get(), &sparm, &lparm, &kparm, &sm, 2);
  } else {
    // The learner's vector holds k*F weights: copy no more than it holds.
    const int length = std::max(0, std::min(start->length, std::max(1, examples.highest_class()) *
                                                               examples.feature_count()));
    // Both vectors are 1-based, hence the extra element. With 3 classes, 4 features and a start of
    // length 20, weights 1 to 12 are copied and the rest ignored.
    std::vector<double> weights(static_cast<size_t>(length) + 1, 0.0);
    std::copy(start->weights + 1, start->weights + 1 + length, weights.begin() + 1);
    svm_learn_struct_joint(examples.get(), &sparm, &lparm, &kparm, &sm, 2, weights.data(), length);
  }

  ClassifierResult result = learned(sm, sparm);
  result.duals = duals_of(sm.svm_model, learner_type, examples.count(), sparm.class_count);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Must follow `learned` and `duals_of`, which read the weights and support vectors this
  // releases.
  free_struct_model(sm);
  return result;
}

// Only the packed copy is kept: a part outlives the call that made it, and the
// SVM layers' blocks of a call that ends in an exception are all freed.
struct ExamplePart::State {
  packed_examples packed;
  int count, highest, features;
  std::map<int32_t, std::vector<int32_t>> chosen;  // by record: each example's class, from 0
  // The sizes are taken now because the examples are destroyed when the ExamplePart constructor
  // returns; later queries can only use these copies.
  explicit State(ClassifierExamples& examples)
      : packed(examples.get()),
        count(examples.count()),
        highest(examples.highest_class()),
        features(examples.feature_count()) {}
};

ExamplePart::ExamplePart(int n, int K, const std::vector<double>& values, const int* labels) {
  ClassifierExamples examples(n, K, values, labels);
  state_ = std::make_unique<State>(examples);
}

ExamplePart::~ExamplePart() = default;

int ExamplePart::count() const {
  return state_->count;
}

int ExamplePart::highest_class() const {
  return state_->highest;
}

int ExamplePart::feature_count() const {
  return state_->features;
}

// Finds this part's most violated classes, writes its share of the constraint's left side to `lhs`
// and returns its share of the right side. n counts the examples of all parts, m only those here.
// `lhs` must hold size_psi + 1 doubles.
double ExamplePart::search(search_team& team, structmodel* sm, struct_learn_parm* sparm, int32_t n,
                           int32_t record, const std::vector<int32_t>& live, double* lhs) {
  // The learner's threaded plain form over these examples: every value is the
  // one it gives them, and the sums run in example order.
  State& s = *state_;
  const int32_t m = s.count;
  std::vector<int32_t> classes(static_cast<size_t>(m));
  std::vector<double> losses(static_cast<size_t>(m)), shares(static_cast<size_t>(m)),
      scales(static_cast<size_t>(m));
  most_violated_classes(team, s.packed, nullptr, m, sm, sparm, classes.data(), losses.data(),
                        shares.data(), n);
  // Divides by the total n, not by m, so that the shares of all parts add up to one constraint:
  // parts of 4 and 6 examples both use 0.1.
  const double even = 1.0 / n;
  const bool rescaled = sparm->loss_type == 1;
  double rhs = 0;
  for (int32_t i = 0; i < m; i++) {
    // With loss_type 1 an example's difference is scaled by the same share that enters rhs;
    // otherwise each example weighs 1/n.
    scales[i] = rescaled ? shares[i] : even;
    rhs += shares[i];
  }
  std::fill(lhs, lhs + static_cast<size_t>(sm->size_psi) + 1, 0.0);
  add_joint_differences(team, lhs, s.packed, classes.data(), scales.data(), sparm);
  // Drops the choices of constraints no longer live, which keeps the map from growing with every
  // search. With records 3, 4, 7 stored and 3, 7 live, record 4 goes. The new record is stored
  // afterwards, so it need not be in `live`.
  for (auto it = s.chosen.begin(); it != s.chosen.end();) {
    it = std::find(live.begin(), live.end(), it->first) == live.end() ? s.chosen.erase(it)
                                                                      : std::next(it);
  }
  // Shifted to 0-based only now: add_joint_differences above takes the classes as the search
  // numbered them, while `duals` indexes from 0.
  for (int32_t& c : classes) c -= 1;
  s.chosen[record] = std::move(classes);
  return rhs;
}

double ExamplePart::search(const JointModel& joint, int32_t record,
                           const std::vector<int32_t>& live, double* lhs) {
  if (joint.weights.empty() || joint.k < 1 || joint.F < 0 || joint.n < 1)
    host::fatal("a joint search needs weights and positive sizes.");
  ClassifierSettings settings;
  settings.delta_ell = joint.delta_ell;
  settings.loss_type = joint.loss_type;
  settings.loss_function = joint.loss_function;
  struct_learn_parm sparm;
  learn_parm lparm;
  kernel_parm kparm;
  fill_learner_records(settings, &sparm, &lparm, &kparm);
  sparm.class_count = joint.k;
  sparm.base_feature_count = joint.F;
  // The learner's current model as the searches read it: its linear weights
  // and threshold.
  std::vector<double> weights = joint.weights;
  // This model and the structmodel below borrow the local weights vector, so neither may be passed
  // to a freeing function.
  model linear{};
  linear.kernel_parm.kernel_type = LINEAR;
  linear.linear_weights = weights.data();
  // Element 0 is not a feature, so 3 classes of 4 features give 13 elements and a highest index of
  // 12.
  linear.max_feature_index = static_cast<int32_t>(weights.size()) - 1;
  linear.b = joint.b;
  structmodel sm{};
  sm.w = weights.data();
  sm.svm_model = &linear;
  sm.size_psi = joint.k * joint.F;
  double rhs = 0;
  // Computed in 64 bits because the product can pass the 32-bit range: 1,000,000 examples times
  // 5,000 weights is 5,000,000,000.
  const std::int64_t work = static_cast<std::int64_t>(count()) * std::max(sm.size_psi, 1);
  search_team::run(threads_for_work(work), [&](search_team& team) {
    rhs = search(team, &sm, &sparm, joint.n, record, live, lhs);
  });
  return rhs;
}

// Rebuilds this part's m x k rows from the classes kept by `search`. records[r] and alphas[r]
// belong together; surplus elements of the longer list are ignored. n is again the total over all
// parts, so alpha 0.6 with n = 3 adds 0.2 per example.
std::vector<double> ExamplePart::duals(const std::vector<int32_t>& records,
                                       const std::vector<double>& alphas, int n, int k) const {
  const int m = count();
  std::vector<double> duals(static_cast<size_t>(m) * std::max(k, 0), 0.0);
  // As duals_of adds them: the constraints in support-vector order.
  for (size_t r = 0; r < records.size() && r < alphas.size(); ++r) {
    const auto found = state_->chosen.find(records[r]);
    // A record this part holds no choice for adds nothing.
    if (found == state_->chosen.end()) continue;
    const double alpha = alphas[r];
    for (int j = 0; j < m; ++j) {
      const int32_t c = found->second[j];
      if (c >= 0 && c < k) duals[static_cast<size_t>(j) * k + c] += alpha / n;
    }
  }
  return duals;
}

ClassifierResult train_structural_classifier(JointExamples& parts,
                                             const ClassifierSettings& settings, int learner_type,
                                             const WarmStart* start) {
  const std::string problem = check_classifier_settings(settings, learner_type);
  if (!problem.empty()) host::fatal("%s", problem.c_str());
  if (learner_type == 0) host::fatal("the n-slack learner needs every example at hand.");
  const auto started = std::chrono::steady_clock::now();
  VerbosityScope quiet(settings.verbosity, settings.struct_verbosity);
  struct_learn_parm sparm;
  learn_parm lparm;
  kernel_parm kparm;
  fill_learner_records(settings, &sparm, &lparm, &kparm);

  structmodel sm{};
  std::vector<double> weights;
  int length = 0;
  // Only type 3 uses a start. If one is given, the vector has at least one element even at length
  // 0, so the learner receives a non-null pointer; an empty vector means no start and is passed as
  // null.
  if (learner_type == 3 && start != nullptr) {
    length = std::max(
        0, std::min(start->length, std::max(1, parts.highest_class()) * parts.feature_count()));
    weights.assign(static_cast<size_t>(length) + 1, 0.0);
    std::copy(start->weights + 1, start->weights + 1 + length, weights.begin() + 1);
  }
  svm_learn_struct_joint_parts(parts, &sparm, &lparm, &kparm, &sm,
                               weights.empty() ? nullptr : weights.data(), length);

  ClassifierResult result = learned(sm, sparm);
  // Type 3 keeps no duals, as in one sample.
  std::vector<int32_t> records;
  std::vector<double> alphas;
  if (learner_type != 3 && sm.svm_model != nullptr) {
    for (int32_t i = 1; i < sm.svm_model->sv_count; ++i) {
      // The constraint's dual_slot is passed on as the record number under which the parts look up
      // their chosen classes. Numbers and alphas are copied in support-vector order before the
      // model is freed.
      records.push_back(sm.svm_model->support_vectors[i]->dual_slot);
      alphas.push_back(sm.svm_model->alpha[i]);
    }
  }
  free_struct_model(sm);
  // Called for type 3 too, with empty lists. The duals go through the parts and are not set in
  // this result.
  parts.finish(records, alphas, result.class_count);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

// The position in the array is the format: restore_solver_settings reads the same six values in
// the same order, so a change here needs its counterpart there. A double holds every 32-bit
// integer exactly, so the counters survive the round trip.
SolverSettings saved_solver_settings() {
  const qp_solver_settings s = saved_qp_solver_settings();
  return {static_cast<double>(s.maxiter),
          s.opt_precision,
          s.lindep_sensitivity,
          static_cast<double>(s.roundnumber),
          static_cast<double>(s.smallroundcount),
          static_cast<double>(s.precision_violations)};
}

void restore_solver_settings(const SolverSettings& saved) {
  qp_solver_settings s;
  s.maxiter = static_cast<int32_t>(saved[0]);
  s.opt_precision = saved[1];
  s.lindep_sensitivity = saved[2];
  s.roundnumber = static_cast<int32_t>(saved[3]);
  s.smallroundcount = static_cast<int32_t>(saved[4]);
  s.precision_violations = static_cast<int32_t>(saved[5]);
  restore_qp_solver_settings(s);
}

SvmCallScope::SvmCallScope()
    : verbosity_(verbosity),
      struct_verbosity_(struct_verbosity),
      exceptions_(std::uncaught_exceptions()) {
  // Puts the adaptive tolerances and counters back to their initial values. Settings to be resumed
  // must therefore be restored after this scope is created, or they are lost.
  reset_qp_solver_settings();
  // The generator as at load time: the 1-slack learner's partial passes draw
  // their example order from it, so an earlier call's draws would move this
  // call's model.
  c_srand(1);
}

SvmCallScope::~SvmCallScope() {
  verbosity = verbosity_;
  struct_verbosity = struct_verbosity_;
  // Compares with the count at entry, so that a scope created while another exception is already
  // unwinding does not mistake that one for its own failure. The tracked blocks are released only
  // when this call fails; on a normal exit they stay with their owners.
  if (std::uncaught_exceptions() > exceptions_) svm_memory_release_all();
}
