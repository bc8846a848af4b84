// corvaneClassifier: the classifier component on its own, for the R layer's
// retraining of a model's classifier on the codes prediction makes; and
// corvaneClassifierShards, the same retraining on codes that stay in shards.
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "bridge/r_convert.h"
#include "bridge/remote_shards.h"
#include "model/document_shards.h"
#include "host/host_io.h"
#include "svm_struct/classifier.h"

namespace {

// The R arguments as they arrived, converted and checked later inside the guarded body. codes is
// R_NilValue for parts and shards, and only classifier_call reads it.
struct ClassifierArgs {
  SEXP codes, labels, class_num, C, delta_ell, epsilon, learner_type;
};

// Carries what build_result needs through its single void pointer. It lives in the frame of
// train_and_build until the list is built. present has one flag per class, set when some label
// names that class.
struct Trained {
  ClassifierResult result;
  int K, L;
  std::vector<char> present;
};

SEXP build_result(void* data) {
  const Trained& t = *static_cast<Trained*>(data);
  const ClassifierResult& r = t.result;
  // The empty string ends the list for Rf_mkNamed. The order of the names fixes the indices 0 to 5
  // used below, so change both together.
  const char* names[] = {"eta", "offset", "objective", "iterations", "constraints", "seconds", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  const std::vector<double> weights = class_major_weights(r, t.K, t.L, t.present);
  SEXP eta = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(weights.size()));
  // Stored in the protected list at once: from here eta is reachable through out and needs no
  // protection of its own when the later scalars are allocated.
  SET_VECTOR_ELT(out, 0, eta);
  std::copy(weights.begin(), weights.end(), REAL(eta));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(r.threshold));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(r.objective));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(r.iterations));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(r.constraints));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(r.seconds));
  UNPROTECT(1);
  return out;
}

// The settings of the R layer's retraining, the training, and its R list.
template <class Train>
SEXP train_and_build(const ClassifierArgs& a, int n, int K, int L, const std::vector<int>& labels,
                     Train train) {
  ClassifierSettings settings;
  const int type = integer_arg(a.learner_type, "svm_alg_type_ must be a(n) Integer.");
  // With 200 documents and a C of 0.5, type 0 trains with 0.5 and any other type with 100, so the
  // type has to be known before C is final.
  settings.C = real_arg(a.C, "initial_c_ must be a(n) Real.");
  // As in the classifier step: the 1-slack learners weigh the mean slack.
  if (type != 0) settings.C *= n;
  settings.delta_ell = real_arg(a.delta_ell, "delta_ell_ must be a(n) Real.");
  settings.epsilon = real_arg(a.epsilon, "epsilon_ must be a(n) Real.");
  settings.dense_working_set = true;  // the R layer's retraining
  // Runs once every setting is in place and before any training; an empty string means there is no
  // complaint. The message is passed as an argument, so a percent sign in it is not read as a
  // format.
  const std::string problem = check_classifier_settings(settings, type);
  if (!problem.empty()) host::fatal("%s", problem.c_str());

  Trained trained{{}, K, L, std::vector<char>(static_cast<size_t>(L), 0)};
  // The index is not checked here: labels must have been through class_labels with the same L.
  for (int label : labels) trained.present[label] = 1;
  // The callback owns the examples it trains on, so they are gone again before the R list is
  // allocated.
  trained.result = train(settings, type);
  return host::unwind_protect(build_result, &trained);
}

// Like the other readers here, it reports bad input through host::fatal, which guarded_call turns
// into an R error after the C++ objects are destroyed.
int class_count(const ClassifierArgs& a) {
  const int L = integer_arg(a.class_num, "class_num_ must be a(n) Integer.");
  if (L < 1) host::fatal("class_num_ must be positive.");
  return L;
}

// The n labels of a retraining, each a class of L.
std::vector<int> class_labels(const ClassifierArgs& a, int n, int L) {
  // Labels are required for retraining, so NULL is refused before labels_arg sees it.
  if (Rf_isNull(a.labels)) host::fatal("labels_ must be a length nd Integer.");
  std::vector<int> labels = labels_arg(a.labels, n);
  // train_and_build uses each label as an index into an array of L flags and relies on this check.
  check_label_range(labels, L);
  return labels;
}

// For parts and shards the number of topics comes as an argument; classifier_call takes it from
// the columns of its matrix instead.
int topic_count(SEXP topics) {
  const int K = integer_arg(topics, "ntopics_ must be a(n) Integer.");
  if (K < 1) host::fatal("ntopics_ must be positive.");
  return K;
}

SEXP classifier_call(const ClassifierArgs& a) {
  if (!Rf_isReal(a.codes) || !Rf_isMatrix(a.codes)) host::fatal("codes_ must be a Real matrix.");
  // One row per document and one column per topic.
  const int n = Rf_nrows(a.codes), K = Rf_ncols(a.codes);
  if (n < 1 || K < 1) host::fatal("codes_ must have at least one row and one column.");
  const int L = class_count(a);
  const std::vector<int> labels = class_labels(a, n, L);
  // R stores a matrix column by column, while the examples take the codes document by document.
  const std::vector<double> values = code_rows(a.codes);

  return train_and_build(a, n, K, L, labels, [&](const ClassifierSettings& settings, int type) {
    // values and labels belong to the enclosing function and are captured by reference, which
    // holds because train_and_build finishes before that function returns.
    ClassifierExamples examples(n, K, values, labels.data());
    return train_structural_classifier(examples, settings, type);
  });
}

// Shards' prediction codes, reached through R calls (remote_shards.h):
// shard_docs their sizes, labels every label, K the topics.
SEXP classifier_shards_call(const ClassifierArgs& a, SEXP calls, SEXP shard_docs, SEXP topics) {
  // Only integer storage passes: c(3, 4) in R is a double vector and is refused, c(3L, 4L) is
  // accepted.
  if (!Rf_isInteger(shard_docs) || XLENGTH(shard_docs) < 1)
    host::fatal("shard_docs_ must be an Integer vector of one count per shard.");
  std::vector<int> counts(INTEGER(shard_docs), INTEGER(shard_docs) + XLENGTH(shard_docs));
  // Wider than int, so the sum can pass INT_MAX and still be tested: two shards of 2,000,000,000
  // documents give 4,000,000,000, which is refused below.
  long long total = 0;
  // An integer NA is stored as the most negative int, so the sign check refuses it too. A shard
  // with no documents is allowed as long as the total is positive.
  for (int count : counts) {
    if (count < 0) host::fatal("shard_docs_ must not be negative.");
    total += count;
  }
  if (total < 1 || total > INT_MAX) host::fatal("the shards must hold some documents.");
  const int n = static_cast<int>(total);
  const int K = topic_count(topics);
  const int L = class_count(a);
  const std::vector<int> labels = class_labels(a, n, L);
  return train_and_build(a, n, K, L, labels, [&](const ClassifierSettings& settings, int type) {
    // Declared before the examples built on it, so it is destroyed after them.
    RemoteShards shards(calls, counts, K);
    const std::unique_ptr<JointExamples> parts = remote_examples(shards);
    return train_structural_classifier(*parts, settings, type);
  });
}

// Parts in this process (external pointers of corvaneClassifierPart, in shard
// order), their shares added in the shard tree as on a cluster.
SEXP classifier_parts_call(const ClassifierArgs& a, SEXP parts, SEXP topics) {
  // Rf_isNewList also accepts NULL, whose length of 0 then fails the second test.
  if (!Rf_isNewList(parts) || XLENGTH(parts) < 1)
    host::fatal("parts_ must be a list of classifier parts.");
  PartTree tree;
  // The tree is given addresses, so the parts must stay alive through training; the R list holding
  // their external pointers is an argument of the running call.
  for (R_xlen_t i = 0; i < XLENGTH(parts); ++i) tree.add(&part_arg(VECTOR_ELT(parts, i)));
  // Taken after the last part is added, since the number of labels expected and the scaling of C
  // depend on it.
  const int n = tree.count();
  if (n < 1) host::fatal("the parts must hold some documents.");
  const int K = topic_count(topics);
  const int L = class_count(a);
  const std::vector<int> labels = class_labels(a, n, L);
  return train_and_build(a, n, K, L, labels, [&](const ClassifierSettings& settings, int type) {
    return train_structural_classifier(tree, settings, type);
  });
}

}  // namespace

extern "C" SEXP corvaneClassifierParts(SEXP parts_, SEXP labels_, SEXP class_num_, SEXP ntopics_,
                                       SEXP initial_c_, SEXP delta_ell_, SEXP epsilon_,
                                       SEXP svm_alg_type_) {
  // The values follow the field order of ClassifierArgs, not the argument order of the entry
  // point. The struct has no destructor to run, so it may stay outside the guarded body.
  const ClassifierArgs args{R_NilValue, labels_,  class_num_,   initial_c_,
                            delta_ell_, epsilon_, svm_alg_type_};
  return host::guarded_call([&]() {
    // Created inside the body, so it ends before guarded_call raises any R error, on failure as
    // well as on success.
    const SvmCallScope svm_state;
    return classifier_parts_call(args, parts_, ntopics_);
  });
}

extern "C" SEXP corvaneClassifier(SEXP codes_, SEXP labels_, SEXP class_num_, SEXP initial_c_,
                                  SEXP delta_ell_, SEXP epsilon_, SEXP svm_alg_type_) {
  const ClassifierArgs args{codes_,     labels_,  class_num_,   initial_c_,
                            delta_ell_, epsilon_, svm_alg_type_};
  return host::guarded_call([&args]() {
    const SvmCallScope svm_state;
    return classifier_call(args);
  });
}

// The labels cover all shards together: with shard_docs_ of 3 and 5, labels_ must hold 8.
extern "C" SEXP corvaneClassifierShards(SEXP calls_, SEXP shard_docs_, SEXP labels_,
                                        SEXP class_num_, SEXP ntopics_, SEXP initial_c_,
                                        SEXP delta_ell_, SEXP epsilon_, SEXP svm_alg_type_) {
  const ClassifierArgs args{R_NilValue, labels_,  class_num_,   initial_c_,
                            delta_ell_, epsilon_, svm_alg_type_};
  return host::guarded_call([&]() {
    const SvmCallScope svm_state;
    return classifier_shards_call(args, calls_, shard_docs_, ntopics_);
  });
}
