// The classifier component: its settings check, the in-memory examples against
// the example file they replace, and the scope of the SVM layers' state.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "model_builders.h"
#include "svm/qp_solver.h"
#include "svm/svm_common.h"
#include "svm_struct/classifier.h"

namespace {

// One bad setting and the complaint it must raise. The change is applied to freshly defaulted
// settings, and message is compared for equality with the whole returned text, so rewording a
// message in the check means rewording it here too.
struct SettingCase {
  const char* name;
  std::function<void(ClassifierSettings&)> change;
  int learner_type;
  const char* message;
};

// Each case spoils a single input, so the result does not depend on the order in which the check
// looks at its fields. The learner type matters for slack_norm: 2 is refused for type 2 but
// allowed for type 0, so the general limit is tried with 3 under type 0. Several values sit just
// outside their range, such as 101 for a batch of at most 100 and 1 for a QP size of at least 2.
std::vector<SettingCase> setting_cases() {
  // NaN compares false with everything, so a check written as "C <= 0" would let it through; these
  // cases demand a check that refuses it. The lambdas capture it by value because they outlive
  // this function.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"type", [](ClassifierSettings&) {}, 1, "the learner type must be 0, 2 or 3."},
      {"C zero", [](ClassifierSettings& s) { s.C = 0; }, 2, "C must be positive."},
      {"C nan", [nan](ClassifierSettings& s) { s.C = nan; }, 0, "C must be positive."},
      {"delta_ell", [nan](ClassifierSettings& s) { s.delta_ell = nan; }, 2,
       "delta_ell must be finite."},
      {"epsilon", [](ClassifierSettings& s) { s.epsilon = 0; }, 2, "epsilon must be positive."},
      {"new constraints", [](ClassifierSettings& s) { s.new_constraint_limit = -1; }, 0,
       "new_constraint_limit must be positive."},
      {"cache", [](ClassifierSettings& s) { s.ccache_size = 0; }, 2,
       "ccache_size must be positive."},
      {"batch", [](ClassifierSettings& s) { s.batch_size = 101; }, 2,
       "batch_size must lie in (0, 100]."},
      {"slack norm joint", [](ClassifierSettings& s) { s.slack_norm = 2; }, 2,
       "slack_norm must be 1."},
      {"slack norm", [](ClassifierSettings& s) { s.slack_norm = 3; }, 0,
       "slack_norm must be 1 or 2."},
      {"loss", [](ClassifierSettings& s) { s.loss_function = 2; }, 2,
       "loss_function must be 0 or 1."},
      {"slack cost", [](ClassifierSettings& s) { s.slack_cost = 0; }, 2,
       "slack_cost must be positive."},
      {"tube", [](ClassifierSettings& s) { s.tube_epsilon = -1; }, 2,
       "tube_epsilon must not be negative."},
      {"qp size", [](ClassifierSettings& s) { s.qp_size_max = 1; }, 2,
       "qp_size_max must be at least 2."},
      {"kernel cache", [](ClassifierSettings& s) { s.cache_megabytes = 0; }, 2,
       "cache_megabytes must be positive."},
      {"kt", [](ClassifierSettings& s) { s.kt_epsilon = 0; }, 2, "kt_epsilon must be positive."},
      {"shrink", [](ClassifierSettings& s) { s.shrink_after = 0; }, 2,
       "shrink_after must be positive."},
      {"stall", [](ClassifierSettings& s) { s.stall_limit = 0; }, 2,
       "stall_limit must be positive."},
      {"bound", [nan](ClassifierSettings& s) { s.bound_epsilon = nan; }, 2,
       "bound_epsilon must not be negative."},
  };
}

}  // namespace

// An empty string means the settings are accepted. A slack norm of 2 with type 0 is checked apart,
// since the table holds refusals alone.
TEST(ClassifierSettingsCheck, DefaultsPassAndEachBadSettingIsNamed) {
  for (int type : {0, 2, 3}) EXPECT_EQ(check_classifier_settings(ClassifierSettings{}, type), "");
  ClassifierSettings two_norm;
  two_norm.slack_norm = 2;
  EXPECT_EQ(check_classifier_settings(two_norm, 0), "");
  for (const SettingCase& c : setting_cases()) {
    ClassifierSettings settings;
    c.change(settings);
    EXPECT_EQ(check_classifier_settings(settings, c.learner_type), c.message) << c.name;
  }
}

// The same check must also guard training itself: the bad epsilon has to surface as a FatalError
// carrying the check's text unchanged. If training returns normally, ADD_FAILURE fails the test.
TEST(ClassifierSettingsCheck, TrainingWithABadSettingFailsWithItsText) {
  const std::vector<double> values = {1.0, 0.0, 0.0, 1.0};
  const int labels[] = {0, 1};
  ClassifierExamples examples(2, 2, values, labels);
  ClassifierSettings settings;
  settings.epsilon = -1;
  try {
    train_structural_classifier(examples, settings, 2);
    ADD_FAILURE();
  } catch (const host::FatalError& e) {
    EXPECT_STREQ(e.what(), "epsilon must be positive.");
  }
}

namespace {

// Codes that round in every way the text form can: below its last digit,
// halfway cases, long integer parts, beyond the float range, subnormals.
std::vector<std::vector<double>> awkward_codes() {
  // The pairs are chosen around rounding boundaries: 4.9999999995e-11 and 5.00000000005e-11 lie on
  // either side of half of 1e-10. 1e300 is finite as a double but overflows a float, and the
  // weights are compared as floats.
  return {
      {0.0, 1e-11, 4.9999999995e-11, 5.00000000005e-11},
      {1.0 / 3, 2.0 / 3, 0.12345678905, 0.99999999996},
      {123456.789012345678, 1e20, 3.4028235e38, 1e300},
      {std::numeric_limits<double>::denorm_min(), -0.0, 0.5, 7.25e-7},
      {std::numeric_limits<double>::infinity(), 2.5, 1e-10, 0.00000000015},
  };
}

// Compares two example sets field by field. An ASSERT here leaves this helper alone, not the
// calling test, which still ends up failed.
void expect_same_examples(ClassifierExamples& a, ClassifierExamples& b) {
  ASSERT_EQ(a.count(), b.count());
  EXPECT_EQ(a.highest_class(), b.highest_class());
  EXPECT_EQ(a.feature_count(), b.feature_count());
  for (int i = 0; i < a.count(); ++i) {
    const example& x = a.get().examples[i];
    const example& y = b.get().examples[i];
    EXPECT_EQ(x.y.class_number, y.y.class_number) << i;
    EXPECT_EQ(x.y.class_count, y.y.class_count) << i;
    EXPECT_EQ(x.x.doc->doc_index, y.x.doc->doc_index);
    EXPECT_EQ(x.x.doc->slack_index, y.x.doc->slack_index);
    EXPECT_EQ(x.x.doc->query_id, y.x.doc->query_id);
    EXPECT_EQ(x.x.doc->cost_factor, y.x.doc->cost_factor);
    const word* u = x.x.doc->features->entries;
    const word* v = y.x.doc->features->entries;
    // Both feature lists end at an entry with feature number 0. The numbers are asserted equal
    // before anything else, so neither pointer can run past its own terminator while the other
    // list goes on.
    for (;; ++u, ++v) {
      ASSERT_EQ(u->feature_number, v->feature_number) << i;
      // Compared by bytes, since == would take -0.0 and 0.0 for equal, and one of the codes is
      // -0.0.
      EXPECT_EQ(std::memcmp(&u->weight, &v->weight, sizeof(float)), 0)
          << "example " << i << ", feature " << u->feature_number << ": " << u->weight << " vs "
          << v->weight;
      if (u->feature_number == 0) break;
    }
  }
}

// theta points into the buffers of rows, so the two must live together. Moving the struct keeps
// the pointers good, because the inner buffers move along; a copy's theta would still point into
// the source's rows.
struct CodesAndCorpus {
  Corpus corpus;
  std::vector<std::vector<double>> rows;
  std::vector<const double*> theta;
};

// Builds one document per label, all with the same content, so that documents differ by label and
// code row alone. rows and labels must have the same length and order.
CodesAndCorpus fixture(const std::vector<std::vector<double>>& rows,
                       const std::vector<int>& labels) {
  CodesAndCorpus f;
  std::vector<Document> docs;
  for (int label : labels) docs.push_back(model_test::make_document({{0, 1}}, label));
  f.corpus = model_test::make_corpus(docs, 1);
  f.rows = rows;
  // Taken from f.rows, not from the parameter, whose rows may be a temporary that is gone after
  // the call.
  for (const auto& row : f.rows) f.theta.push_back(row.data());
  return f;
}

// Flattens the rows into one row-major matrix, passing each value through code_as_written so that
// it carries the rounding of the text form. The width comes from the first row, so there must be
// at least one row and all must be equally long.
ClassifierExamples in_memory(const CodesAndCorpus& f) {
  const int n = static_cast<int>(f.rows.size());
  const int K = static_cast<int>(f.rows[0].size());
  std::vector<double> values;
  std::vector<int> labels;
  for (int d = 0; d < n; ++d) {
    for (double v : f.rows[d]) values.push_back(code_as_written(v));
    labels.push_back(f.corpus.docs[d].label);
  }
  return ClassifierExamples(n, K, values, labels.data());
}

}  // namespace

// Writes the codes to a file, reads them back as examples, and compares these with the examples
// made directly from memory. The labels are out of order, and two of them repeat, so a mix-up of
// rows would show.
TEST(InMemoryExamples, EqualWhatTheExampleFileReadsBack) {
  ScratchDirectory dir(testing::TempDir() + "examples");
  CodesAndCorpus f = fixture(awkward_codes(), {0, 2, 1, 2, 0});
  Corvane model(4, 3, 1, 5, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0, nullptr, nullptr,
                nullptr, "");
  const std::string file = dir.path() + "/codes.txt";
  model.outputLowDimData(file, &f.corpus, f.theta.data());
  ClassifierExamples read(file);
  ClassifierExamples made = in_memory(f);
  expect_same_examples(made, read);
}

namespace {

// Three separable classes in K = 3 with some overlap, so that every learner
// keeps several constraints and non-zero duals.
std::vector<std::vector<double>> class_codes(int n) {
  std::vector<std::vector<double>> rows;
  for (int d = 0; d < n; ++d) {
    const int c = d % 3;
    std::vector<double> row(3);
    // The sine moves each value by at most 0.37: a document's own class coordinate stays within
    // 0.93 to 1.67 and the others within -0.17 to 0.57. Document 0 gets about (1.30, 0.51, 0.54).
    // No random numbers are used, so each run sees the same data.
    for (int k = 0; k < 3; ++k) row[k] = (k == c ? 1.3 : 0.2) + 0.37 * std::sin(1.7 * d + k);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// The parameter is the learner type, stored in svm_alg_type.
class InMemoryTraining : public testing::TestWithParam<int> {};

// Trains twice from equal models, once through the example file and once from memory, and demands
// identical bits, not close values.
TEST_P(InMemoryTraining, GivesTheBitsOfTrainingOnTheExampleFile) {
  ScratchDirectory dir(testing::TempDir() + "in_memory");
  const int n = 24;
  std::vector<int> labels;
  for (int d = 0; d < n; ++d) labels.push_back(d % 3);
  CodesAndCorpus f = fixture(class_codes(n), labels);
  Params params;
  params.svm_alg_type = GetParam();
  const auto make_model = [n] {
    auto m = std::make_unique<Corvane>(3, 3, 1, n, 2.0, 0.1, 0.01, 0.1, 0.5, 0.0, 0.0, 0.001, 0.0,
                                       nullptr, nullptr, nullptr, "");
    // Non-zero start weights 0, 0.1, 0.2, 0.3, 0, ... make the start matter. Each run gets a model
    // of its own, since training overwrites eta.
    for (size_t i = 0; i < m->eta.size(); ++i) m->eta[i] = 0.1 * static_cast<double>(i % 4);
    return m;
  };
  std::unique_ptr<Corvane> file_model = make_model();
  Corvane& by_file = *file_model;
  const std::string file = dir.path() + "/codes.txt";
  by_file.outputLowDimData(file, &f.corpus, f.theta.data());
  {
    // Each as the first call of a process: the QP solver adapts within a call.
    SvmCallScope call;
    by_file.svmStructSolver(file, &params, nullptr);
  }
  std::unique_ptr<Corvane> memory_model = make_model();
  Corvane& by_memory = *memory_model;
  {
    // A scope of its own again; sharing one with the file run would let the solver start from what
    // it adapted there, and the bits could differ.
    SvmCallScope call;
    by_memory.train_classifier(&f.corpus, f.theta.data(), &params);
  }

  // Sizes are compared first, as memcmp reads a's length from both buffers. The empty case is
  // split off because data() may then be null, which memcmp must not be given.
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  EXPECT_TRUE(same_bits(by_memory.eta, by_file.eta));
  EXPECT_TRUE(same_bits(by_memory.mu, by_file.mu));
  EXPECT_TRUE(same_bits(by_memory.svm_weights, by_file.svm_weights));
  EXPECT_EQ(std::memcmp(&by_memory.eta_offset, &by_file.eta_offset, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&by_memory.svm_objective, &by_file.svm_objective, sizeof(double)), 0);
  // Not a vacuous comparison: the classifier learned something.
  EXPECT_NE(by_memory.eta, std::vector<double>(9, 0.0));
  EXPECT_GT(by_memory.last_classifier.iterations, 0);
  EXPECT_GT(by_memory.last_classifier.constraints, 0);
  // Compared with zero, not with a count taken at the start, so a block left behind by an earlier
  // test in the same process would fail here as well.
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, InMemoryTraining, testing::Values(0, 2, 3));

// The classifier step through shards: each shard searches its own documents and
// the shares are added in the shard tree. One shard is one sample, bit for bit;
// several train the same model up to the rounding of the sums, each shard's
// duals on its own documents. (From this fixture's start weights, type 3 meets
// a tie among classes that the rounding breaks otherwise at its seventh
// iteration: several shards are compared with type 2, from zero weights.)
class ClassifierOnShards : public testing::TestWithParam<std::tuple<int, bool>> {};

// The parameter pairs the learner type with the dense_working_set switch. The unsharded model is
// trained once and serves as the reference for each cut.
TEST_P(ClassifierOnShards, OneShardIsOneSampleAndSeveralTrainTheSameModel) {
  const int n = 24;
  std::vector<int> labels;
  for (int d = 0; d < n; ++d) labels.push_back(d % 3);
  CodesAndCorpus f = fixture(class_codes(n), labels);
  Params params;
  params.svm_alg_type = std::get<0>(GetParam());
  const auto make_model = [n] {
    auto m = std::make_unique<Corvane>(3, 3, 1, n, 2.0, 0.1, 0.01, 0.1, 0.5, 0.0, 0.0, 0.001, 0.0,
                                       nullptr, nullptr, nullptr, "");
    m->dense_working_set = std::get<1>(GetParam());
    for (size_t i = 0; i < m->eta.size(); ++i) m->eta[i] = 0.1 * static_cast<double>(i % 4);
    return m;
  };
  std::unique_ptr<Corvane> whole = make_model();
  {
    SvmCallScope call;
    whole->train_classifier(&f.corpus, f.theta.data(), &params);
  }
  // With a single iteration, agreement between the shards and the whole would say little about the
  // later steps.
  ASSERT_GT(whole->last_classifier.iterations, 1);
  // Type 3 keeps no duals.
  if (params.svm_alg_type == 2) {
    ASSERT_NE(whole->mu, std::vector<double>(whole->mu.size(), 0.0));
  }

  // The sizes of a cut must add up to n. With {7, 9, 8} the shards start at documents 0, 7 and 16,
  // so they are unequal and the second and third start in the middle of the 0, 1, 2 label cycle.
  std::vector<std::vector<int>> cuts = {{24}};
  if (params.svm_alg_type == 2) cuts.push_back({7, 9, 8});
  for (const std::vector<int>& cut : cuts) {
    std::vector<std::unique_ptr<Shard>> shards;
    int first = 0;
    for (int size : cut) {
      std::vector<Document> docs(f.corpus.docs.begin() + first,
                                 f.corpus.docs.begin() + first + size);
      // The last argument is the shard's place in the whole corpus: its document d is document
      // first + d of the fixture, which is also how the codes are copied below.
      auto shard = std::make_unique<Shard>(
          std::make_unique<Corpus>(model_test::make_corpus(docs, 1)), 3, first);
      for (int d = 0; d < size; ++d)
        std::copy(f.rows[first + d].begin(), f.rows[first + d].end(), shard->codes().theta[d]);
      shards.push_back(std::move(shard));
      first += size;
    }
    LocalShards local(std::move(shards));
    // A fresh model for each cut, so that training starts from the same weights as the reference.
    std::unique_ptr<Corvane> parted = make_model();
    {
      SvmCallScope call;
      local.train_classifier(*parted, params, f.corpus);
    }
    SCOPED_TRACE(cut.size());
    // The counts must agree exactly even for several shards: rounding may shift the numbers but
    // not the course of the cutting planes.
    EXPECT_EQ(parted->last_classifier.iterations, whole->last_classifier.iterations);
    EXPECT_EQ(parted->last_classifier.constraints, whole->last_classifier.constraints);
    if (cut.size() == 1) {
      // Nine weights are 3 classes by 3 features, and n * 3 = 72 duals are one per document and
      // class.
      EXPECT_EQ(std::memcmp(parted->eta.data(), whole->eta.data(), 9 * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(parted->mu.data(), whole->mu.data(), n * 3 * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&parted->eta_offset, &whole->eta_offset, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&parted->svm_objective, &whole->svm_objective, sizeof(double)), 0);
    } else {
      // Floating-point addition is not associative, so sums grouped by shard may differ in their
      // last digits; hence a tolerance in place of a bit comparison.
      for (size_t i = 0; i < whole->eta.size(); ++i)
        EXPECT_NEAR(parted->eta[i], whole->eta[i], 1e-9);
      for (size_t i = 0; i < whole->mu.size(); ++i) EXPECT_NEAR(parted->mu[i], whole->mu[i], 1e-9);
      EXPECT_NEAR(parted->svm_objective, whole->svm_objective, 1e-9);
    }
  }
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TypesAndSolves, ClassifierOnShards,
                         testing::Combine(testing::Values(2, 3), testing::Bool()));

// A part of a classifier on shards lives from one call to the next (on a worker,
// or behind an R pointer): a call that fails between, and frees every SVM
// block left, must leave it whole.
TEST(ExamplePart, OutlivesACallThatFailed) {
  const int n = 12;
  std::vector<double> values;
  std::vector<int> labels;
  for (const std::vector<double>& row : class_codes(n))
    values.insert(values.end(), row.begin(), row.end());
  for (int d = 0; d < n; ++d) labels.push_back(d % 3);
  // Counted before the part is built, so that the last check covers the part's own blocks too.
  const size_t live = svm_memory_live_blocks();
  // Built outside the failing scope, because the point is that the scope's cleanup must tell
  // blocks that existed before it from those made within it.
  auto part = std::make_unique<ExamplePart>(n, 3, values, labels.data());
  try {
    SvmCallScope failing;
    host::fatal("stopped half-way");
  } catch (const host::FatalError&) {
  }
  JointModel model;
  // Ten entries are 3 x 3 weights and one more; lhs has the same length.
  model.weights.assign(10, 0.0);
  model.k = 3;
  model.F = 3;
  model.n = n;
  std::vector<double> lhs(10);
  // From zero weights every example's most violated class is another class.
  EXPECT_DOUBLE_EQ(part->search(model, 1, {}, lhs.data()), 1.0);
  part.reset();
  EXPECT_EQ(svm_memory_live_blocks(), live);
}

TEST(SvmCallScope, PutsTheVerbositiesBackAndFreesWhatAFailedCallLeft) {
  const size_t live = svm_memory_live_blocks();
  try {
    SvmCallScope scope;
    verbosity = 3;
    struct_verbosity = 2;
    // The two blocks are dropped on purpose: nobody holds their pointers, so nothing but the scope
    // can free them when fatal throws.
    my_malloc(64);
    my_malloc(8);
    host::fatal("stopped half-way");
  } catch (const host::FatalError&) {
  }
  EXPECT_EQ(svm_memory_live_blocks(), live);
  // Zero is the value the verbosities are expected to have had before the scope; an earlier test
  // that left them changed would break this.
  EXPECT_EQ(verbosity, 0);
  EXPECT_EQ(struct_verbosity, 0);

  // A call that returns keeps what it made: only a failed call is cleaned up.
  void* kept = nullptr;
  {
    SvmCallScope scope;
    kept = my_malloc(16);
  }
  EXPECT_EQ(svm_memory_live_blocks(), live + 1);
  // Freed by hand, since other tests here expect a live block count of exactly zero.
  my_free(kept);
}

// Takes the solver's numbers after a training, resets the solver, restores the numbers and expects
// to read the same ones back.
TEST(SolverSettings, ACheckpointsNumbersPutTheSolverBackWhereItWas) {
  const SvmCallScope scope;
  const int n = 24;
  std::vector<double> values;
  std::vector<int> labels;
  for (const std::vector<double>& row : class_codes(n))
    values.insert(values.end(), row.begin(), row.end());
  for (int d = 0; d < n; ++d) labels.push_back(d % 3);
  ClassifierSettings settings;
  settings.C = n;
  ClassifierExamples examples(n, 3, values, labels.data());
  // The trained result is not used; the call is made for what it does to the solver's settings.
  train_structural_classifier(examples, settings, 2);
  const SolverSettings reached = saved_solver_settings();
  EXPECT_GT(reached[3], 0);  // solves were counted
  reset_qp_solver_settings();
  // Without this, a restore that did nothing would pass whenever the reset had changed nothing.
  ASSERT_NE(saved_solver_settings(), reached);
  restore_solver_settings(reached);
  EXPECT_EQ(saved_solver_settings(), reached);
}
