// The multi-class application layer of the structural learners: reading a
// training set, the joint feature map, the loss, the loss-augmented searches,
// prediction, parameters, release and debug prints.
//
// Every argmax over classes scans upward and replaces only on a strictly larger
// value, so ties go to the lower class number.
#include "svm_struct/multiclass_model.h"

#include <cmath>

#include "host/host_io.h"
#include "svm/example_files.h"
#include "svm/kernel.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm_struct/class_scores.h"

// Turns labelled examples into the per-class weight-block layout and finds, for one example at a
// time, the class that most violates its constraint. The class count and block width F live in the
// shared struct_learn_parm; init_struct_model derives them from the sample, and psi, the searches
// and classification all compute offsets from them, so they must be set first. With a linear model
// that has a weight vector, scores come straight from the weights; otherwise a shifted copy of the
// example is built and run through the kernel code. After learning, the model is swapped for a
// compacted one.
int32_t struct_verbosity = 0;

namespace {

// classify_example of a linear model on Psi(x, c) without building Psi: the
// same products summed in the same order, so the same bits, and no allocation
// (safe on several threads).
double linear_class_score(const model* m, const svector* x, int32_t shift) {
  // The factor is applied once to the finished sum, not to each product, because a different order
  // of operations could change the last bits.
  double t = 0;
  for (const word* w = x->entries; w->feature_number != 0; w++) {
    const int32_t feature = w->feature_number + shift;
    // With F = 4, class 3 has shift 8, so feature 2 reads weight 10. Positions beyond the model's
    // weight array count as zero instead of being read.
    if (feature <= m->max_feature_index) t += w->weight * m->linear_weights[feature];
  }
  double total = 0;
  total += t * x->factor;
  return total - m->b;
}

bool is_linear(const model* m) {
  // A linear kernel alone is not enough: without a weight vector the score has to come from the
  // general kernel evaluation.
  return m->kernel_parm.kernel_type == LINEAR && m->linear_weights != nullptr;
}

// Decision value of class c for x: the model applied to Psi(x, c).
double class_score(pattern x, int32_t c, structmodel* sm, struct_learn_parm* sparm) {
  const model* m = sm->svm_model;
  if (is_linear(m)) {
    return linear_class_score(m, x.doc->features, (c - 1) * sparm->base_feature_count);
  }
  // The copy is shallow and only its features pointer is replaced, so the example's own vector
  // stays untouched and just the one made by psi is freed.
  doc probe = *x.doc;
  probe.features = psi(x, label{c, sparm->class_count, nullptr}, sm, sparm);
  const double score = classify_example(sm->svm_model, &probe);
  free_svector(probe.features);
  return score;
}

// value(c) for c = 1..k; the first class with the largest value wins.
template <typename Value>
label most_violated_class(struct_learn_parm* sparm, Value value) {
  // Class -1 means that no class was found. The scores pointer is null, so the returned label owns
  // no memory.
  label ybar{-1, sparm->class_count, nullptr};
  if (sparm->class_count < 1) {
    host::print("ERROR: Only one class\n");
    return ybar;
  }
  double best = 0;
  for (int32_t c = 1; c <= sparm->class_count; c++) {
    const double v = value(label{c, sparm->class_count, nullptr});
    // Class 1 is taken whatever its value, so the search also works when all values are negative.
    // If that first value is NaN, no later comparison succeeds and class 1 stays.
    if (c == 1 || v > best) {
      best = v;
      ybar.class_number = c;
    }
  }
  if (struct_verbosity > 2) host::print("[%d:%.2f] ", ybar.class_number, best);
  return ybar;
}

}  // namespace

// Scores all classes in one pass over the example. Each class still gets its products in feature
// order and its factor and threshold at the end, as in linear_class_score, so both give the same
// values. The array is indexed from 1 and needs k + 1 entries.
void linear_class_scores(const model* m, const word* entries, double factor, int32_t k, int32_t F,
                         double* scores) {
  for (int32_t c = 1; c <= k; c++) scores[c] = 0;
  for (const word* w = entries; w->feature_number != 0; w++) {
    const double weight = w->weight;
    int32_t feature = w->feature_number;
    // Stepping by F visits the same feature in each class block: with F = 4 and k = 3, feature 2
    // reads weights 2, 6 and 10.
    for (int32_t c = 1; c <= k; c++, feature += F) {
      if (feature <= m->max_feature_index) scores[c] += weight * m->linear_weights[feature];
    }
  }
  for (int32_t c = 1; c <= k; c++) {
    double total = 0;
    total += scores[c] * factor;
    scores[c] = total - m->b;
  }
}

sample read_struct_examples(const std::string& file, struct_learn_parm* /*sparm*/) {
  doc** docs;
  double* targets;
  int32_t feature_count, n;
  read_documents(file, &docs, &targets, &feature_count, &n);
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    // Truncation after adding 0.1: 3.95 is class 4.
    const auto c = static_cast<int32_t>(targets[i] + 0.1);
    if (c > k) k = c;
  }
  for (int32_t i = 0; i < n; i++) {
    // The test is on the raw number, before the 0.1 is added: 1.0 passes, while 0.95 stops the run
    // although it would truncate to class 1.
    if (targets[i] < 1.0) {
      host::fatal("\nERROR: The class label '%f' of example number %d is not greater than '1'!\n",
                  targets[i], i + 1);
    }
  }
  sample result{n, static_cast<example*>(my_malloc(sizeof(example) * static_cast<size_t>(n)))};
  for (int32_t i = 0; i < n; i++) {
    result.examples[i].x.doc = docs[i];
    result.examples[i].y = label{static_cast<int32_t>(targets[i] + 0.1), k, nullptr};
  }
  // Only the two arrays are released. The documents themselves now belong to the sample and go
  // with free_struct_sample.
  my_free(targets);
  my_free(docs);
  if (struct_verbosity > 0) host::print(" (%d examples) ", n);
  return result;
}

void init_struct_model(sample sample, structmodel* sm, struct_learn_parm* sparm,
                       learn_parm* /*lparm*/, kernel_parm* /*kparm*/) {
  // Starting from 1 gives an empty sample one class, while its feature count stays 0.
  sparm->class_count = 1;
  for (int32_t i = 0; i < sample.n; i++) {
    const double v = sample.examples[i].y.class_number + 0.1;
    // Adding 0.1 and truncating gives back the same integer: class 3 becomes 3.1 and is stored as
    // 3.
    if (v > sparm->class_count) sparm->class_count = static_cast<int32_t>(v);
  }
  sparm->base_feature_count = 0;
  for (int32_t i = 0; i < sample.n; i++) {
    for (const word* w = sample.examples[i].x.doc->features->entries; w->feature_number != 0; w++) {
      if (w->feature_number > sparm->base_feature_count) {
        sparm->base_feature_count = w->feature_number;
      }
    }
  }
  // One block of F weights per class: 5 features and 3 classes give 15.
  sm->size_psi = sparm->base_feature_count * sparm->class_count;
  if (struct_verbosity > 0) {
    host::print("Training set properties: %d features, %d classes\n", sparm->base_feature_count,
                sparm->class_count);
  }
  if (struct_verbosity > 1) host::print("Size of Phi: %d\n", sm->size_psi);
}

constset init_struct_constraints(sample /*sample*/, structmodel* /*sm*/,
                                 struct_learn_parm* /*sparm*/) {
  return constset{0, nullptr, nullptr};
}

// Returns a new vector that the caller must free. With F = 5, feature 2 of class 3 lands at 2 + 2
// * 5 = 12, so the blocks of different classes never overlap.
svector* psi(pattern x, label y, structmodel* /*sm*/, struct_learn_parm* sparm) {
  svector* shifted = shift_s(x.doc->features, (y.class_number - 1) * sparm->base_feature_count);
  // Only vectors of the same group meet in the kernel: class blocks stay apart.
  shifted->kernel_group = y.class_number;
  return shifted;
}

double loss(label y, label ybar, struct_learn_parm* sparm) {
  double value;
  if (!known_loss(y.class_number, ybar.class_number, sparm, &value)) {
    host::fatal("Unkown loss function\n");
  }
  return value;
}

// Class numbers of 0 and below count as empty, including the -1 of a search that found no class.
int empty_label(label y) {
  return static_cast<double>(y.class_number) < 0.9 ? 1 : 0;
}

// Maximises (1 - score of the true class + score of c) times the loss of c. With a true score of
// 2.0, a rival at 1.5 and loss 1, the rival's value is 0.5. The threshold b is in both scores and
// cancels.
label find_most_violated_constraint_slackrescaling(pattern x, label y, structmodel* sm,
                                                   struct_learn_parm* sparm) {
  // Returns before the true class is scored; the function passed here is never called, since the
  // search gives up first when there are no classes.
  if (sparm->class_count < 1) return most_violated_class(sparm, [](label) { return 0.0; });
  const double true_score = class_score(x, y.class_number, sm, sparm);
  if (is_linear(sm->svm_model)) {
    score_buffer buffer(sparm->class_count);
    double* scores = buffer.data();
    linear_class_scores(sm->svm_model, x.doc->features->entries, x.doc->features->factor,
                        sparm->class_count, sparm->base_feature_count, scores);
    return most_violated_class(sparm, [&](label c) {
      return (1 - true_score + scores[c.class_number]) * loss(y, c, sparm);
    });
  }
  return most_violated_class(sparm, [&](label c) {
    return (1 - true_score + class_score(x, c.class_number, sm, sparm)) * loss(y, c, sparm);
  });
}

// Maximises score plus loss. The true class's score is left out because it is the same for every
// candidate and cannot change the winner. If the true class has score 2.0 and loss 0, and a rival
// has 1.5 and loss 1, the rival wins with 2.5.
label find_most_violated_constraint_marginrescaling(pattern x, label y, structmodel* sm,
                                                    struct_learn_parm* sparm) {
  if (is_linear(sm->svm_model) && sparm->class_count >= 1) {
    score_buffer buffer(sparm->class_count);
    double* scores = buffer.data();
    linear_class_scores(sm->svm_model, x.doc->features->entries, x.doc->features->factor,
                        sparm->class_count, sparm->base_feature_count, scores);
    return most_violated_class(sparm,
                               [&](label c) { return scores[c.class_number] + loss(y, c, sparm); });
  }
  return most_violated_class(sparm, [&](label c) {
    return class_score(x, c.class_number, sm, sparm) + loss(y, c, sparm);
  });
}

// The returned label owns its scores array, which the caller releases with free_label. Scores sit
// at 1..k and entry 0 is just zeroed; with k = 0 the class stays -1.
label classify_struct_example(pattern x, structmodel* sm, struct_learn_parm* sparm) {
  const int32_t k = sparm->class_count;
  label y{-1, k, static_cast<double*>(my_malloc(sizeof(double) * (k > 0 ? k + 1 : 1)))};
  y.scores[0] = 0;
  // Features the model never saw are cut from the pattern itself.
  for (word* w = x.doc->features->entries; w->feature_number != 0; w++) {
    // Feature number 0 ends a vector, so the first word cut also hides those behind it, which
    // relies on ascending feature numbers. With F = 5, features 2, 5, 7, 9 become 2, 5. The change
    // stays in the caller's document.
    if (w->feature_number > sparm->base_feature_count) w->feature_number = 0;
  }
  for (int32_t c = 1; c <= k; c++) {
    y.scores[c] = class_score(x, c, sm, sparm);
    // The c == 1 test must come first: class_number is still -1 then and would index before the
    // array.
    if (c == 1 || y.scores[c] > y.scores[y.class_number]) y.class_number = c;
  }
  return y;
}

int finalize_iteration(double /*ceps*/, int /*cached_constraint*/, sample /*sample*/,
                       structmodel* /*sm*/, constset /*cset*/, double* /*alpha*/,
                       struct_learn_parm* /*sparm*/) {
  return 0;
}

void print_struct_learning_stats(sample /*sample*/, structmodel* sm, constset /*cset*/,
                                 double* /*alpha*/, struct_learn_parm* /*sparm*/) {
  // Only a linear model has a weight vector to compact; other kernels keep their model as it is.
  if (sm->svm_model->kernel_parm.kernel_type != LINEAR) return;
  if (struct_verbosity > 0) host::print("Compacting linear model...");
  model* old = sm->svm_model;
  sm->svm_model = compact_linear_model(old);
  // Both pointers in sm must refer to the new model before the old one is freed with its contents.
  sm->w = sm->svm_model->linear_weights;
  free_model(old, 1);
  if (struct_verbosity > 0) host::print("done\n");
}

void print_struct_testing_stats(sample, structmodel*, struct_learn_parm*, struct_test_stats*) {}

void eval_prediction(int32_t, example, label, structmodel*, struct_learn_parm*,
                     struct_test_stats*) {}

void write_label(std::FILE* file, label y) {
  std::fprintf(file, "%d", y.class_number);
  if (y.scores != nullptr) {
    for (int32_t c = 1; c <= y.class_count; c++) std::fprintf(file, " %f", y.scores[c]);
  }
  std::fprintf(file, "\n");
}

void free_pattern(pattern x) {
  free_example(x.doc, 1);
}

void free_label(label y) {
  my_free(y.scores);
}

// The struct is passed by value, so the caller's copy keeps a pointer to the freed model and must
// not be used again.
void free_struct_model(structmodel sm) {
  if (sm.svm_model != nullptr) free_model(sm.svm_model, 1);
}

void free_struct_sample(sample s) {
  for (int32_t i = 0; i < s.n; i++) {
    free_example(s.examples[i].x.doc, 1);
    my_free(s.examples[i].y.scores);
  }
  my_free(s.examples);
}

void parse_struct_parameters(struct_learn_parm* sparm) {
  // No option is stored or rejected; -a, -e and -k take a value.
  for (int32_t i = 0; i < sparm->custom_option_count && sparm->custom_options[i][0] == '-'; i++) {
    const char option = sparm->custom_options[i][2];
    // The option letter is the third character, as in "--e". Skipping the value keeps it from
    // being taken for an option: for "--e 0.5 --k 3" the scan visits entries 0 and 2. It stops at
    // the first entry in option position without a leading dash.
    if (option == 'a' || option == 'e' || option == 'k') i++;
  }
}

void parse_struct_parameters_classify(struct_learn_parm* sparm) {
  if (sparm->custom_option_count > 0 && sparm->custom_options[0][0] == '-') {
    host::fatal("\nUnrecognized option %s!\n\n", sparm->custom_options[0]);
  }
}

void print_struct_help() {
  host::print("          none\n\n");
  host::print("         The multi-class formulation follows K. Crammer and Y. Singer, On the\n");
  host::print("         Algorithmic Implementation of Multiclass Kernel-based Vector Machines,\n");
  host::print("         Journal of Machine Learning Research 2:265-292, 2001.\n");
}

void print_struct_help_classify() {}
void svm_struct_learn_api_init(int, char*[]) {}
void svm_struct_learn_api_exit() {}
void svm_struct_classify_api_init(int, char*[]) {}
void svm_struct_classify_api_exit() {}

void printIntArray(int* a, int n) {
  for (int i = 0; i < n; i++) host::print("%i:", a[i]);
}

void printDoubleArray(double* a, int n) {
  for (int i = 0; i < n; i++) host::print("%f:", a[i]);
}

void printWordArray(word* entries) {
  for (const word* w = entries; w->feature_number != 0; w++) {
    // Written so that a NaN weight prints.
    if (!(w->weight == 0))
      host::print(" %i:%.2f ", w->feature_number, static_cast<double>(w->weight));
  }
}

// Expects the weights in the first size entries and 2n slack entries after them. Both loops also
// stop at available, so a shorter array prints only what it has.
void printW(double* w, int32_t size, int32_t n, double C, int32_t available) {
  host::print("---- w ----\n");
  for (int32_t i = 0; i < size && i < available; i++) host::print("%f  ", w[i]);
  host::print("\n----- xi ----\n");
  // The stored slack values are scaled for printing; C = 2 gives 1 / sqrt(4) = 0.5.
  const double scale = 1 / std::sqrt(2 * C);
  // The bound is computed in 64 bits because size + 2n can exceed the 32-bit range.
  for (int64_t i = size; i < static_cast<int64_t>(size) + 2 * int64_t{n} && i < available; i++) {
    host::print("%f ", w[i] * scale);
  }
  host::print("\n");
}
