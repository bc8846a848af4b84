// The cutting-plane learners on small separable multi-class sets: accuracy,
// the constraints and the objective at the end, the warm start, the dual
// bookkeeping (dual_slot, example_classes) and the precision schedule.
#include <cmath>
#include <cstdio>
#include <string>

#include "numeric/c_rand.h"
#include "struct_test_support.h"
#include "svm/qp_solver.h"
#include "svm_struct/classifier.h"
#include "svm_struct/struct_learners.h"

namespace {

// The three joint kinds go to svm_learn_struct_joint as algorithm types 2, 3 and 4 (train() does
// the mapping), while n_slack goes to svm_learn_struct.
enum class learner { joint_plain, joint_gram, joint_cache, n_slack };

// The rows in property_cases() fill this by position, so the field order matters. A row that stops
// after slack_norm gets the full batch of 100.
struct learner_case {
  const char* name;
  learner kind;
  int32_t kernel_type;
  int32_t slack_norm;
  double batch_size = 100.0;  // below 100: the cache's partial passes in random order
};

// Both SetUp and TearDown zero struct_verbosity because it is a global: a test that needs the
// learner's printed report raises it to 1, and the level must not carry over into the next test.
// The parameters lparm and kparm are filled by train(), so a test that calls a learner directly
// has to fill them first or run train() before.
class StructLearner : public SvmTest {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    struct_verbosity = 0;
  }
  void TearDown() override {
    struct_verbosity = 0;
    SvmTest::TearDown();
  }

  // Trains with the classifier step's settings; C is the 1-slack C (C * n for
  // the n-slack learner's per-example slacks).
  structmodel train(learner kind, sample s, struct_learn_parm* sparm, int32_t kernel_type,
                    double joint_C = 100.0) {
    // Runs before the kernel type and gamma are assigned, so those two stand whatever this call
    // writes to kparm.
    classifier_learn_parms(&lparm, &kparm);
    kparm.kernel_type = kernel_type;
    kparm.rbf_gamma = 1.0;
    structmodel sm{};
    if (kind == learner::n_slack) {
      // Dividing by n keeps the total weight on the slacks equal to that of the joint form. With
      // joint_C = 201 and 201 examples, each example's slack costs 1.
      sparm->C = joint_C / s.n;
      svm_learn_struct(s, sparm, &lparm, &kparm, &sm, 0);
    } else {
      sparm->C = joint_C;
      const int type = kind == learner::joint_plain ? 2 : kind == learner::joint_gram ? 3 : 4;
      svm_learn_struct_joint(s, sparm, &lparm, &kparm, &sm, type);
    }
    return sm;
  }

  // max_c loss(y, c) + s_c - s_y of every example under the model.
  static std::vector<double> violations(sample s, structmodel* sm, struct_learn_parm* sparm,
                                        int32_t* correct) {
    std::vector<double> result;
    *correct = 0;
    for (int32_t i = 0; i < s.n; i++) {
      const example& e = s.examples[i];
      label predicted = classify_struct_example(e.x, sm, sparm);
      if (predicted.class_number == e.y.class_number) ++*correct;
      // The loop below also visits the example's own class, whose score difference is zero, and
      // the start at 0 keeps the result from going negative. An example with enough margin
      // therefore contributes exactly the smallest slack allowed, 0.
      double worst = 0;
      for (int32_t c = 1; c <= sparm->class_count; c++) {
        worst = std::max(worst, loss(e.y, label{c, sparm->class_count, nullptr}, sparm) +
                                    predicted.scores[c] - predicted.scores[e.y.class_number]);
      }
      result.push_back(worst);
      // Freed only here because the loop above still reads the scores held by the prediction.
      free_label(predicted);
    }
    return result;
  }

  // The value printed after `key` in the learner's final statistics.
  static double printed(const std::string& key) {
    const std::string& text = host_capture::console();
    // The last occurrence is taken, so the closing report wins over any earlier line with the same
    // key.
    const size_t at = text.rfind(key);
    EXPECT_NE(at, std::string::npos) << key;
    // A missing key has already failed the expectation above. NAN then makes the caller's
    // comparisons fail too, instead of substr or stod throwing.
    return at == std::string::npos ? NAN : std::stod(text.substr(at + key.size()));
  }

  // The search resumes one character after the start of each match, so overlapping matches would
  // be counted as well.
  static int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      count++;
    }
    return count;
  }

  learn_parm lparm;
  kernel_parm kparm;
};

struct property_case {
  learner_case learner;
  int32_t classes;
  unsigned seed;
};

// Printed by name: the padding of the record is not initialised.
void PrintTo(const property_case& c, std::ostream* out) {
  *out << c.learner.name << ", " << c.classes << " classes, seed " << c.seed;
}

class LearnerProperties : public StructLearner,
                          public ::testing::WithParamInterface<property_case> {};

TEST_P(LearnerProperties, SeparableSetsAreLearnedAndTheConstraintsHold) {
  const property_case& c = GetParam();
  // Integer division gives 10, 7 and 6 for 3, 4 and 5 classes, which keeps the sets about equally
  // large.
  sample s = make_sample(separable_set(c.classes, 30 / c.classes, c.seed));
  // train() writes C into this record through the pointer, so the bounds checked below use the C
  // that training really ran with.
  struct_learn_parm sparm = classifier_struct_parms(0);
  sparm.slack_norm = c.learner.slack_norm;
  sparm.batch_size = c.learner.batch_size;
  // Needed for printed(), which can only find statistics that the learner has written to the
  // captured console.
  struct_verbosity = 1;
  structmodel sm = train(c.learner.kind, s, &sparm, c.learner.kernel_type);

  if (c.learner.batch_size < 100) {
    // Without this check a learner that ignored batch_size would still pass every other
    // expectation here, since full passes satisfy them too.
    EXPECT_NE(host_capture::console().find("(upd= 50.0%"), std::string::npos);
  }
  int32_t correct = 0;
  const std::vector<double> viol = violations(s, &sm, &sparm, &correct);
  EXPECT_EQ(correct, s.n);
  double total = 0;
  for (double v : viol) total += v;
  const double pval = sm.primal_objective;
  const double dval = printed("Dual objective value: dval=");
  const double length = c.learner.kind == learner::n_slack && c.learner.slack_norm == 2
                            ? printed("Norm of weight vector (including L2-loss): |w|=")
                            : model_length_s(sm.svm_model);
  if (c.learner.kind == learner::n_slack) {
    // Every example's most violated output lies within epsilon of its slack.
    const double mean_slack = printed("sum(xi_i)/n=");
    EXPECT_LE(total / s.n, mean_slack + sparm.epsilon + 1e-4);
    if (c.learner.slack_norm == 1) {
      // The reported primal bounds the true one from above, by at most C n
      // epsilon.
      const double true_primal = 0.5 * length * length + sparm.C * total;
      EXPECT_LE(true_primal, pval + 1e-3 * (1 + pval));
      EXPECT_LE(pval - dval, sparm.C * s.n * sparm.epsilon + 1e-3);
    }
  } else {
    // The joint constraint holds within epsilon of the working-set slack, and
    // the primal objective is the one at the learned weights.
    const double working_slack = printed("Value of slack variable (on working set): xi=");
    EXPECT_LE(total / s.n, working_slack + sparm.epsilon + 1e-4);
    // The joint form has a single slack, the mean of the per-example violations, hence total / n.
    // C is not divided by n in this branch.
    EXPECT_NEAR(pval, 0.5 * length * length + sparm.C * total / s.n, 1e-3 * (1 + pval));
    EXPECT_LE(pval - dval, sparm.C * sparm.epsilon + 1e-3);
  }
  // By weak duality the dual value can't exceed the primal one. The tolerance grows with the
  // objective to absorb rounding in the printed dual.
  EXPECT_GE(pval - dval, -1e-3 * (1 + pval));
  free_struct_model(sm);
  free_struct_sample(s);
}

// Trains with the same settings as the test above, but compares the counts stored in the model
// with those in the printed report, so the two can't drift apart.
TEST_P(LearnerProperties, TheModelCountsItsIterationsAndFinalConstraints) {
  const property_case& c = GetParam();
  sample s = make_sample(separable_set(c.classes, 30 / c.classes, c.seed));
  struct_learn_parm sparm = classifier_struct_parms(0);
  sparm.slack_norm = c.learner.slack_norm;
  sparm.batch_size = c.learner.batch_size;
  struct_verbosity = 1;
  structmodel sm = train(c.learner.kind, s, &sparm, c.learner.kernel_type);
  EXPECT_GT(sm.iterations, 0);
  EXPECT_EQ(sm.iterations, printed("Number of iterations: "));
  EXPECT_EQ(sm.constraints, printed("Total number of constraints in final working set: "));
  free_struct_model(sm);
  free_struct_sample(s);
}

// Crosses 11 learner rows with three class counts, giving 33 cases. The L2 norm appears only with
// the linear n-slack learner, because SlackNormMessages shows that the joint learners and kernels
// reject it.
std::vector<property_case> property_cases() {
  const learner_case learners[] = {
      {"JointLinear", learner::joint_plain, LINEAR, 1},
      {"JointGramLinear", learner::joint_gram, LINEAR, 1},
      {"JointCacheLinear", learner::joint_cache, LINEAR, 1},
      {"JointCacheLinearHalfBatch", learner::joint_cache, LINEAR, 1, 50.0},
      {"JointCacheRbfHalfBatch", learner::joint_cache, RBF, 1, 50.0},
      {"JointRbf", learner::joint_plain, RBF, 1},
      {"JointGramRbf", learner::joint_gram, RBF, 1},
      {"JointCacheRbf", learner::joint_cache, RBF, 1},
      {"NSlackLinear", learner::n_slack, LINEAR, 1},
      {"NSlackRbf", learner::n_slack, RBF, 1},
      {"NSlackLinearL2", learner::n_slack, LINEAR, 2},
  };
  std::vector<property_case> cases;
  for (const learner_case& l : learners) {
    // The first element spells out its pair type so that the bare braces after it can be
    // converted. Each class count has a seed of its own.
    for (const auto& [classes, seed] : {std::pair<int32_t, unsigned>{3, 1}, {4, 2}, {5, 3}}) {
      cases.push_back({l, classes, seed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Learners, LearnerProperties, ::testing::ValuesIn(property_cases()),
                         [](const ::testing::TestParamInfo<property_case>& info) {
                           // Test names must be unique and free of spaces, as in
                           // JointRbf_4Classes. The seed can be left out because the class count
                           // already determines it.
                           return std::string(info.param.learner.name) + "_" +
                                  std::to_string(info.param.classes) + "Classes";
                         });

TEST_F(StructLearner, WarmStartAtThreeTimesTheSolutionEndsInOneIteration) {
  sample s = make_sample(separable_set(3, 8, 7));
  struct_learn_parm sparm = classifier_struct_parms(0);
  structmodel plain = train(learner::joint_plain, s, &sparm, LINEAR);
  const int32_t size_psi = plain.size_psi;
  // Weights are numbered from 1, so the array has one element more than size_psi and element 0
  // stays unused.
  std::vector<double> start(size_psi + 1, 0.0);
  double squared = 0;
  for (int32_t i = 1; i <= size_psi; i++) {
    // Tripling the weights triples every score difference, so constraints that the solution met
    // closely now hold with room to spare and no slack is left.
    start[i] = 3 * plain.w[i];
    squared += start[i] * start[i];
  }
  free_struct_model(plain);

  struct_verbosity = 1;
  // Ensures that the count of "Iter " lines below covers the warm run alone.
  host_capture::clear();
  structmodel warm{};
  sparm.C = 100.0;
  // Relies on the earlier train() call for the contents of lparm and kparm, which this direct call
  // reuses.
  svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &warm, 2, start.data(), size_psi);
  EXPECT_EQ(count_of(host_capture::console(), "Iter "), 1);
  // Support vectors are numbered from 1 up to sv_count - 1, so a count of 1 means there are none:
  // no constraint was ever given weight.
  EXPECT_EQ(warm.svm_model->sv_count, 1);
  // With zero slack the objective is just half the squared length of the starting weights.
  EXPECT_DOUBLE_EQ(warm.primal_objective, 0.5 * squared);
  // Exact equality is intended: no solve may have touched the weights.
  for (int32_t i = 1; i <= size_psi; i++) EXPECT_EQ(warm.w[i], start[i]);
  free_struct_model(warm);
  free_struct_sample(s);
}

TEST_F(StructLearner, BothJointFormsStopAtTheStallLimit) {
  sample s = make_sample(separable_set(3, 5, 4));
  for (bool warm : {false, true}) {
    // These calls bypass train(), so nothing assigns sparm.C afterwards and the real value has to
    // be passed here rather than 0.
    struct_learn_parm sparm = classifier_struct_parms(100.0);
    classifier_learn_parms(&lparm, &kparm);
    lparm.stall_limit = 2;
    struct_verbosity = 1;
    // Cleared in each round, or the second count would include the first round's two iterations.
    host_capture::clear();
    structmodel sm{};
    // Starting from zero weights puts the warm form where the cold one begins, so both should
    // stall alike. Ten elements serve features 1 to 9.
    std::vector<double> zeros(10, 0.0);
    if (warm) {
      svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &sm, 2, zeros.data(), 9);
    } else {
      svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &sm, 2);
    }
    EXPECT_EQ(count_of(host_capture::console(), "Iter "), 2) << warm;
    free_struct_model(sm);
  }
  free_struct_sample(s);
}

TEST_F(StructLearner, AFirstJointConstraintWithinEpsilonEndsAtOnce) {
  sample s = make_sample(separable_set(3, 4, 5));
  struct_learn_parm sparm = classifier_struct_parms(0);
  // At w = 0 every example's most violated class costs delta_ell.
  sparm.delta_ell = 0.0625;
  structmodel sm = train(learner::joint_plain, s, &sparm, LINEAR);
  EXPECT_EQ(sm.svm_model->sv_count, 1);
  // The weights stay at zero, so the objective is only C times the slack, 100 * 0.0625 = 6.25. The
  // loss is a power of two and so is represented exactly.
  EXPECT_DOUBLE_EQ(sm.primal_objective, 100.0 * 0.0625);
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(StructLearner, JointSupportVectorsCarryTheClassesOfTheirConstraint) {
  sample s = make_sample(separable_set(3, 5, 11));
  struct_learn_parm sparm = classifier_struct_parms(0);
  structmodel sm = train(learner::joint_plain, s, &sparm, LINEAR);
  // Guards against a vacuous pass: with a count of 1 the loop below would check nothing.
  ASSERT_GT(sm.svm_model->sv_count, 1);
  // Each class owns a block of F consecutive weights, so feature f of class c sits at (c - 1) * F
  // + f. With F = 3, feature 1 of class 2 is weight 4.
  const int32_t F = sparm.base_feature_count;
  for (int32_t k = 1; k < sm.svm_model->sv_count; k++) {
    doc* sv = sm.svm_model->support_vectors[k];
    ASSERT_NE(sv->example_classes, nullptr);
    // The constraint vector is (1/n) sum_i Psi(x_i, y_i) - Psi(x_i, c_i + 1).
    std::vector<double> expected(sm.size_psi + 1, 0.0);
    for (int32_t i = 0; i < s.n; i++) {
      const int32_t chosen = sv->example_classes[i];
      ASSERT_GE(chosen, 0);
      ASSERT_LT(chosen, sparm.class_count);
      for (const auto& [f, weight] : entries_of(s.examples[i].x.doc->features)) {
        expected[(s.examples[i].y.class_number - 1) * F + f] += weight / s.n;
        // example_classes is zero-based while class_number starts at 1, so no 1 is subtracted
        // here. When the chosen class is the example's own, the two terms cancel.
        expected[chosen * F + f] -= weight / s.n;
      }
    }
    // Expanded to a dense array so that entries absent from the sparse vector are compared as
    // zeros.
    std::vector<double> actual(sm.size_psi + 1, 0.0);
    for (const auto& [f, weight] : entries_of(sv->features)) actual[f] = weight;
    for (int32_t f = 1; f <= sm.size_psi; f++) EXPECT_NEAR(actual[f], expected[f], 1e-6) << f;
  }
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(StructLearner, NSlackSupportVectorsCarryTheirDualSlot) {
  // Example 4 (class 1) is first violated by class 2 at w = 0: slot 4 * 3 + 1.
  sample s = make_sample({{2, {{2, 1.0f}}},
                          {3, {{3, 1.0f}}},
                          {2, {{2, 1.0f}, {1, 0.0f}}},
                          {3, {{3, 1.0f}, {2, 0.25f}}},
                          {1, {{1, 1.0f}, {2, 0.5f}}}});
  struct_learn_parm sparm = classifier_struct_parms(0);
  structmodel sm = train(learner::n_slack, s, &sparm, LINEAR);
  const int32_t k = sparm.class_count, F = sparm.base_feature_count;
  ASSERT_EQ(k, 3);
  bool slot_13 = false;
  for (int32_t j = 1; j < sm.svm_model->sv_count; j++) {
    doc* sv = sm.svm_model->support_vectors[j];
    // Undoes slot = example * k + (class - 1). Slot 13 with k = 3 gives example 13 / 3 = 4 and
    // class 13 % 3 + 1 = 2.
    const int32_t example_index = sv->dual_slot / k, ybar = sv->dual_slot % k + 1;
    ASSERT_LT(example_index, s.n);
    const example& e = s.examples[example_index];
    EXPECT_NE(ybar, e.y.class_number);
    // Psi(x, y) - Psi(x, ybar): positive in y's block, negative in ybar's.
    for (const auto& [f, weight] : entries_of(sv->features)) {
      // Features start at 1, so 1 is taken off before dividing: with F = 3, features 4 to 6 all
      // fall in block 2.
      const int32_t block = (f - 1) / F + 1;
      // A zero weight has no sign to tell the blocks apart, and the sample contains an explicit
      // 0.0 entry.
      if (weight != 0) {
        EXPECT_EQ(block, weight > 0 ? e.y.class_number : ybar) << f;
      }
    }
    slot_13 = slot_13 || sv->dual_slot == 13;
  }
  EXPECT_TRUE(slot_13);
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(StructLearner, NSlackPrecisionFallsInTenStepsToEpsilon) {
  sample s = make_sample(separable_set(3, 3, 9));
  struct_learn_parm sparm = classifier_struct_parms(0);
  struct_verbosity = 1;
  structmodel sm = train(learner::n_slack, s, &sparm, LINEAR);
  std::string expected;
  double epsilon = 100.0;
  for (int step = 1; step <= 9; step++) {
    // Nine steps bring 100 down to about 0.195. A tenth would give about 0.098, below the target,
    // so the last line expected is 0.1 itself.
    epsilon *= 0.49999999999;
    char line[80];
    std::snprintf(line, sizeof line, "Setting current working precision to %g.\n", epsilon);
    expected += line;
  }
  expected += "Setting current working precision to 0.1.\n";
  std::string actual;
  const std::string& text = host_capture::console();
  for (size_t at = text.find("Setting"); at != std::string::npos;
       at = text.find("Setting", at + 1)) {
    // Keeps the newline, so the joined text matches the expected lines in number, order and value.
    actual += text.substr(at, text.find('\n', at) - at + 1);
  }
  EXPECT_EQ(actual, expected);
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(StructLearner, NSlackSolvesAfterEveryHundredNewConstraintsAndAtTheEndOfAPass) {
  // Every example has a feature of its own: at the first precision each one
  // adds a constraint, whatever the earlier solves learned. Solves follow the
  // 100th, the 200th and the last (201st) example.
  std::vector<labelled> examples;
  for (int32_t i = 0; i < 201; i++) examples.push_back({i % 2 + 1, {{i + 1, 1.0f}}});
  sample s = make_sample(examples);
  struct_learn_parm sparm = classifier_struct_parms(0);
  // An example whose feature no earlier constraint touched scores zero for both classes, so its
  // violation is the full 1000 and it is certain to add a constraint.
  sparm.delta_ell = 1000.0;
  struct_verbosity = 1;
  verbosity = 1;
  structmodel sm = train(learner::n_slack, s, &sparm, LINEAR, 201.0);
  const std::string& text = host_capture::console();
  const size_t pass = text.find("Iter 1 (201 active): ");
  ASSERT_NE(pass, std::string::npos);
  // Cuts the log from the start of the first pass to its closing constraint count, so solves of
  // later passes are not counted.
  const std::string first_pass = text.substr(pass, text.find("(NumConst=", pass) - pass);
  EXPECT_EQ(count_of(first_pass, "Optimization finished"), 3);
  EXPECT_NE(text.find("(NumConst=201,", pass), std::string::npos);
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(StructLearner, SlackNormMessages) {
  sample s = make_sample(separable_set(2, 2, 1));
  struct message_case {
    learner kind;
    int32_t kernel_type;
    int32_t slack_norm;
    const char* message;
  };
  for (const message_case& c : {
           message_case{learner::joint_plain, LINEAR, 2,
                        "ERROR: The joint algorithm does not apply to L2 slack norm!"},
           message_case{learner::joint_cache, LINEAR, 3, "ERROR: Slack norm must be L1 or L2!"},
           message_case{learner::n_slack, RBF, 2,
                        "ERROR: Kernels are not implemented for L2 slack norm!"},
           message_case{learner::n_slack, LINEAR, 0, "ERROR: Slack norm must be L1 or L2!"},
       }) {
    // Built anew for each case, so changes made by an aborted training don't reach the next one.
    struct_learn_parm sparm = classifier_struct_parms(0);
    sparm.slack_norm = c.slack_norm;
    EXPECT_EQ(fatal_message([&] { train(c.kind, s, &sparm, c.kernel_type); }), c.message);
  }
  free_struct_sample(s);
  // A training that ends in a fatal message returns no model to free, so whatever it had allocated
  // is released in bulk here.
  svm_memory_release_all();
}

}  // namespace

// The cached form's partial passes draw their example order from the C
// generator: a call learns what the first call of a fresh process learns,
// whatever earlier calls drew.
TEST_F(StructLearner, ACallDrawsAsTheFirstCallOfAFreshProcess) {
  sample s = make_sample(separable_set(4, 10, 5));
  struct_learn_parm sparm = classifier_struct_parms(0);
  sparm.batch_size = 20;
  const auto weights = [&] {
    structmodel sm = train(learner::joint_cache, s, &sparm, LINEAR);
    // Copied before the model is freed. Element 0 is included, and the vectors are later compared
    // for exact equality.
    std::vector<double> w(sm.w, sm.w + sm.size_psi + 1);
    free_struct_model(sm);
    return w;
  };
  const auto call = [&] {
    // The scope has to be alive during the training, since it is what should make the draws
    // independent of the generator's earlier state.
    const SvmCallScope scope;
    return weights();
  };
  reset_qp_solver_settings();
  c_srand(1);  // the generator of a fresh process
  const std::vector<double> fresh = weights();
  // Solver settings are reset before this run as before the reference run, so that the generator's
  // state is the only difference between them.
  reset_qp_solver_settings();
  c_srand(12345);
  // Not vacuous: another state of the generator learns another model.
  ASSERT_NE(weights(), fresh);
  // Puts the generator back in the state just shown to give a different model, so a call that kept
  // this state would not match the reference.
  c_srand(12345);
  EXPECT_EQ(call(), fresh);
  EXPECT_EQ(call(), fresh);  // after the first call's draws
  free_struct_sample(s);
}
