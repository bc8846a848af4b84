// The optimiser steps: index lists, top-k, working-set selection, the model
// bookkeeping, the optimality tests, and one whole sub-problem over a small SVM.
#include <algorithm>
#include <cmath>
#include <vector>

#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learn_parms.h"
#include "svm/optimizer_steps.h"
#include "svm/qp_solver.h"
#include "svm_test_support.h"

namespace {

using ints = std::vector<int32_t>;

// Classification as the loops see it: eps = -1, rhs = 0, so target = 1 and
// W(a) = 1/2 a'Qa - sum a.
class OptimizerSteps : public SvmTest {
 protected:
  // The solver keeps state between calls, so it is reset before each test and again in TearDown;
  // otherwise a result could depend on the tests run before.
  void SetUp() override {
    SvmTest::SetUp();
    reset_qp_solver_state();
    set_learning_defaults(&parm, &kparm);
    kparm.gram_matrix = nullptr;
    parm.tube_epsilon = -1;
    parm.bound_epsilon = 1e-15;
    parm.slack_cost = 1;
    parm.kt_epsilon = 0.01;
    parm.feature_count = 100;
  }
  void TearDown() override {
    // The model only points at these documents, so they are freed here once and the model's arrays
    // are freed on their own. A test that never called make_model has a null support_vectors and
    // skips that part.
    for (doc* d : docs) free_example(d, 1);
    if (sv_model.support_vectors != nullptr) {
      my_free(sv_model.support_vectors);
      my_free(sv_model.alpha);
      my_free(sv_model.sv_position);
    }
    reset_qp_solver_state();
    SvmTest::TearDown();
  }

  // n examples with per-example arrays sized n; costs all `cost`.
  void make_problem(const ints& y, double cost = 1.0) {
    // The label vector decides n, so this has to run before make_docs and make_model, which read n
    // and labels.
    n = static_cast<int32_t>(y.size());
    labels = y;
    alphas.assign(n, 0.0);
    alphas_old.assign(n, 0.0);
    kernel_sum.assign(n, 0.0);
    rhs.assign(n, 0.0);
    costs.assign(n, cost);
    chosen.assign(n, 0);
    inconsistent.assign(n, 0);
    unlabeled.assign(n, 0);
    // Points into costs, so that vector must not be reallocated while parm is in use.
    parm.example_cost = costs.data();
  }
  // Two-feature examples, all different; slack index = 1 + i / 2.
  void make_docs() {
    for (int32_t i = 0; i < n; i++) {
      // Label and index both move the point: example 5 with label -1 gets x1 = 0.5 * 1 - 1 = -0.5
      // and x2 = 0.3 * 2 - 0.4 = 0.2. The pair i % 4 and i % 3 repeats after 12 examples, so a
      // larger set may hold equal points.
      const float x1 = 0.5f * static_cast<float>(i % 4) + (labels[i] > 0 ? 1.0f : -1.0f);
      const float x2 = 0.3f * static_cast<float>(i % 3) - 0.4f;
      docs.push_back(create_example(i, 0, 1 + i / 2, 1.0, make_vector({{1, x1}, {2, x2}})));
    }
  }
  void make_model() {
    const size_t size = static_cast<size_t>(n) + 2;
    sv_model.support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * size));
    sv_model.alpha = static_cast<double*>(my_malloc(sizeof(double) * size));
    sv_model.sv_position = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * size));
    for (size_t i = 0; i < size; i++) sv_model.sv_position[i] = -1;
    sv_model.support_vectors[0] = nullptr;
    sv_model.alpha[0] = 0;
    sv_model.sv_count = 1;
    sv_model.bounded_sv_count = 0;
    sv_model.b = 0;
    // This is a copy: a test that changes kparm after make_model leaves the model's own kernel
    // settings as they were.
    sv_model.kernel_parm = kparm;
  }
  static ints list_of(ints examples) {
    // Index lists carry no length; the loops stop at the first negative entry.
    examples.push_back(-1);
    return examples;
  }
  ints all_examples() {
    ints list;
    for (int32_t i = 0; i < n; i++) list.push_back(i);
    return list_of(list);
  }
  double kernel_value(int32_t a, int32_t b) { return kernel(&kparm, docs[a], docs[b]); }
  // The model's arrays agree with sv_position in both directions.
  void expect_positions_consistent() {
    for (int32_t p = 1; p < sv_model.sv_count; p++) {
      const int32_t e = sv_model.support_vectors[p]->doc_index;
      EXPECT_EQ(sv_model.sv_position[e], p) << "position " << p;
      EXPECT_DOUBLE_EQ(sv_model.alpha[p], alphas[e] * labels[e]) << "position " << p;
    }
    // The other direction: an example without a slot must have alpha 0 and one with a slot a
    // positive alpha, so no support vector is lost or left behind.
    for (int32_t e = 0; e < n; e++) {
      if (sv_model.sv_position[e] == -1) {
        EXPECT_EQ(alphas[e], 0.0) << "example " << e;
      } else {
        EXPECT_GT(alphas[e], 0.0) << "example " << e;
      }
    }
  }

  learn_parm parm;
  kernel_parm kparm;
  int32_t n = 0;
  ints labels, chosen, inconsistent, unlabeled;
  std::vector<double> alphas, alphas_old, kernel_sum, rhs, costs;
  std::vector<doc*> docs;
  model sv_model{};
};

TEST_F(OptimizerSteps, IndexLists) {
  ints flags = {0, 0, 0, 0, 0};
  ints list(5 + 11, 99);
  EXPECT_EQ(compute_index(flags.data(), 5, list.data()), 0);
  // Nothing is flagged, so the list is empty; four end marks follow the last index and the fifth
  // entry must keep its 99.
  EXPECT_EQ(ints(list.begin(), list.begin() + 5), (ints{-1, -1, -1, -1, 99}));

  flags = {0, 3, 0, 1, 1};
  EXPECT_EQ(compute_index(flags.data(), 5, list.data()), 3);
  EXPECT_EQ(ints(list.begin(), list.begin() + 7), (ints{1, 3, 4, -1, -1, -1, -1}));
  // Overwrites the first end mark with 7; the spare -1 behind it then ends the list.
  add_to_index(list.data(), 7);
  EXPECT_EQ(ints(list.begin(), list.begin() + 5), (ints{1, 3, 4, 7, -1}));
  clear_index(list.data());
  EXPECT_EQ(list[0], -1);
  add_to_index(list.data(), 2);
  EXPECT_EQ(ints(list.begin(), list.begin() + 2), (ints{2, -1}));
}

struct TopCase {
  std::vector<double> values;
  int32_t k;
  ints order;  // expected prefix of the order array
};

class SelectTopN : public ::testing::TestWithParam<TopCase> {};

TEST_P(SelectTopN, LargestFirstEarlierIndexOnTies) {
  const TopCase& c = GetParam();
  std::vector<double> values = c.values;
  ints order(values.size() + 1, 77);
  select_top_n(values.data(), static_cast<int32_t>(values.size()), order.data(), c.k);
  EXPECT_EQ(ints(order.begin(), order.begin() + static_cast<ptrdiff_t>(c.order.size())), c.order);
}

// In the last case k is 5 but only two values exist, so the order array is filled for two and the
// third entry keeps its 77.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectTopN,
    ::testing::Values(TopCase{{3, 1, 2}, 0, {77, 77, 77}},           // k = 0: untouched
                      TopCase{{1, 5, 5, 2}, 2, {1, 2, 77}},          // ties: earlier first
                      TopCase{{5, 1, 5, 7, 5}, 3, {3, 0, 2, 77}},    // a later tie stays out
                      TopCase{{0.5, -1, 4, 2, 9, 3}, 3, {4, 2, 5}},  // replacements
                      TopCase{{2, 8}, 5, {1, 0, 77}}));              // k > count

// The selection case of the tests below (eps = -1, rhs = 0: value = ks - y).
class Selection : public OptimizerSteps {
 protected:
  void SetUp() override {
    OptimizerSteps::SetUp();
    make_problem({+1, -1, +1, -1, +1, 0, +1, -1, +1});
    alphas = {0, 0, 1, 0.5, 0.5, 0.5, 0.5, 1, 0.2};
    kernel_sum = {0.5, -2, 3, 0, 1, 0, -1, 2, 0};
    chosen[4] = 1;        // already in the working set
    inconsistent[6] = 1;  // excluded
    active = all_examples();
    sel_value.assign(n, 0);
    sel_order.assign(n, 0);
    sel_key.assign(n + 11, 0);
  }
  // Runs the selection on the fixture's arrays. It appends to working_set, sets the flags in
  // chosen and returns how many examples it added.
  int32_t select(int32_t count, kernel_cache* cache = nullptr, int32_t cached_only = 0) {
    return select_next_qp_subproblem_grad(
        labels.data(), unlabeled.data(), alphas.data(), kernel_sum.data(), rhs.data(), n, count,
        &parm, inconsistent.data(), active.data(), working_set.data(), sel_value.data(),
        sel_order.data(), cache, cached_only, sel_key.data(), chosen.data());
  }
  ints working() {
    ints result;
    for (int32_t i = 0; working_set[i] >= 0; i++) result.push_back(working_set[i]);
    return result;
  }

  ints active, sel_order, sel_key;
  ints working_set = ints(32, -1);
  std::vector<double> sel_value;
};

// First pass (may raise y a): 1 (-1), 2 (2), 3 (1), 8 (-1); 0 sits at 0 with
// y > 0 and 7 at C with y < 0. Mirrored pass: 0 (0.5), 7 (-3), 8 (1). 4 is
// chosen, 5 unlabelled, 6 inconsistent.
TEST_F(Selection, GradientSelectionRespectsBoundsAndTheChosenSet) {
  working_set = list_of({4});
  // list_of leaves room for the end mark only, and the selection appends in place, so the vector
  // is brought back to 32 entries.
  working_set.resize(32, -1);
  EXPECT_EQ(select(4), 4);
  // A count of 4 allows two per pass: the first takes 2 (value 2) and 3 (value 1), the mirrored
  // one 8 (1) and 0 (0.5). The new entries go behind the 4 that was already there.
  EXPECT_EQ(working(), (ints{4, 2, 3, 8, 0}));
  for (int32_t e : {2, 3, 8, 0, 4}) EXPECT_EQ(chosen[e], 1) << e;
  for (int32_t e : {1, 5, 6, 7}) EXPECT_EQ(chosen[e], 0) << e;
}

TEST_F(Selection, GradientSelectionTakesHalfTheCountPerPass) {
  working_set = list_of({});
  working_set.resize(32, -1);
  // Half of 3 rounds down to 1 per pass, so two are added: 2, and then 8, which is open to both
  // passes.
  EXPECT_EQ(select(3), 2);
  EXPECT_EQ(working(), (ints{2, 8}));
  EXPECT_EQ(select(1), 0);
}

TEST_F(Selection, CachedOnlyTakesExamplesWhoseRowIsCached) {
  make_docs();
  kernel_cache* cache = kernel_cache_init(n, 4);
  cache->clock = 1;
  for (int32_t e : {3, 0, 7}) cache_kernel_row(cache, docs.data(), e, &kparm);
  // The rows were loaded at time 1. Moving the clock on shows that the selection itself marks them
  // as used, because last_used must read 4 afterwards.
  cache->clock = 4;
  working_set = list_of({});
  working_set.resize(32, -1);
  // Four are asked for, but only 3 is cached among the first pass's candidates and 0 and 7 among
  // the second's, so three come back, even 7 with its value of -3.
  EXPECT_EQ(select(4, cache, 1), 3);
  EXPECT_EQ(working(), (ints{3, 0, 7}));
  for (int32_t e : {3, 0, 7}) EXPECT_EQ(cache->last_used[cache->slot_of[e]], 4) << e;
  kernel_cache_cleanup(cache);
}

struct RandCase {
  int32_t iteration;
  ints working_set;
};

class RandomSelection : public Selection, public ::testing::WithParamInterface<RandCase> {};

TEST_P(RandomSelection, RotatesThePreference) {
  working_set = list_of({});
  working_set.resize(32, -1);
  const int32_t added = select_next_qp_subproblem_rand(
      labels.data(), unlabeled.data(), alphas.data(), kernel_sum.data(), rhs.data(), n, 4, &parm,
      inconsistent.data(), active.data(), working_set.data(), sel_value.data(), sel_order.data(),
      nullptr, sel_key.data(), chosen.data(), GetParam().iteration);
  EXPECT_EQ(added, 4);
  EXPECT_EQ(working(), GetParam().working_set);
}

// The picks match a ranking by (index + iteration) mod 9, with two per pass and no regard for the
// gradient values. At iteration 5 the first pass has 1, 2, 3 and 8 with keys 6, 7, 8 and 4 and
// takes 3 and 2; the second has 0, 7 and 8 with keys 5, 3 and 4 and takes 0 and 8.
INSTANTIATE_TEST_SUITE_P(Table, RandomSelection,
                         ::testing::Values(RandCase{0, {8, 3, 7, 0}}, RandCase{5, {3, 2, 0, 8}}));

// sv_position follows adds, removals (the last one moving into the gap) and
// changes; bounded_sv_count follows the upper bound.
TEST_F(OptimizerSteps, ModelBookkeepingKeepsSvPosition) {
  make_problem({+1, -1, +1, -1, +1, -1});
  make_docs();
  make_model();
  parm.use_threshold = 0;
  parm.shared_slack = 0;
  ints active = all_examples();
  auto step = [&](const ints& set, const std::vector<double>& now) {
    // The step compares alphas with alphas_old to see which support vectors come, go or change, so
    // the previous values must be saved before the new ones go in.
    alphas_old = alphas;
    alphas = now;
    ints ws = list_of(set);
    return calculate_svm_model(docs.data(), labels.data(), unlabeled.data(), kernel_sum.data(),
                               alphas.data(), alphas_old.data(), rhs.data(), &parm, ws.data(),
                               active.data(), &sv_model);
  };

  // The return value counts support vectors without slot 0, while sv_count includes it.
  EXPECT_EQ(step({1, 3, 5}, {0, 0.5, 0, 1, 0, 0.2}), 3);
  EXPECT_EQ((ints{sv_model.sv_position[1], sv_model.sv_position[3], sv_model.sv_position[5]}),
            (ints{1, 2, 3}));
  EXPECT_EQ(sv_model.bounded_sv_count, 1);  // example 3 at C
  expect_positions_consistent();

  EXPECT_EQ(step({1}, {0, 0, 0, 1, 0, 0.2}), 2);  // 5 moves into position 1
  EXPECT_EQ(sv_model.sv_position[5], 1);
  EXPECT_EQ(sv_model.sv_position[1], -1);
  expect_positions_consistent();

  EXPECT_EQ(step({3}, {0, 0, 0, 0, 0, 0.2}), 1);  // the last support vector leaves
  EXPECT_EQ(sv_model.sv_position[3], -1);
  EXPECT_EQ(sv_model.bounded_sv_count, 0);
  expect_positions_consistent();

  // Example 5 keeps position 1 and only its value changes, to 0.9 * -1; example 0 is new and goes
  // to the end.
  EXPECT_EQ(step({5, 0}, {0.7, 0, 0, 0, 0, 0.9}), 2);  // a change and an add
  EXPECT_DOUBLE_EQ(sv_model.alpha[1], -0.9);
  EXPECT_EQ(sv_model.sv_position[0], 2);
  expect_positions_consistent();
  EXPECT_EQ(sv_model.b, 0.0);  // no threshold
}

// b comes from the first free working-set example: y eps - c + kernel_sum.
TEST_F(OptimizerSteps, ThresholdFromTheFirstFreeSupportVector) {
  make_problem({+1, -1, +1});
  make_docs();
  make_model();
  parm.use_threshold = 1;
  // Example 0 is at C and is passed over. Example 1 is free and gives 1 - 0 - 0.3 = 0.7; example 2
  // is free too and would give -1 + 2 = 1, so the result shows which one was used.
  kernel_sum = {0.4, -0.3, 2.0};
  alphas = {1.0, 0.5, 0.25};  // 0 at the bound
  ints ws = list_of({0, 1, 2}), active = all_examples();
  calculate_svm_model(docs.data(), labels.data(), unlabeled.data(), kernel_sum.data(),
                      alphas.data(), alphas_old.data(), rhs.data(), &parm, ws.data(), active.data(),
                      &sv_model);
  EXPECT_DOUBLE_EQ(sv_model.b, -1.0 * -1.0 - 0.0 + -0.3);
}

struct BoundCase {
  ints active;
  double b;
};

class AllAtBound : public OptimizerSteps, public ::testing::WithParamInterface<BoundCase> {};

// Examples: 0 below C, y > 0 (low 1 - ks = 0.8); 1 below C, y < 0 (high
// -1 - ks = -0.5); 2 at C, y < 0 (low -1.3); 3 at C, y > 0 (high 0.9).
TEST_P(AllAtBound, ThresholdFromTheKtInterval) {
  make_problem({+1, -1, -1, +1});
  make_docs();
  make_model();
  parm.use_threshold = 1;
  kernel_sum = {0.2, -0.5, 0.3, 0.1};
  alphas = {0, 0, 1, 1};
  // No candidate can produce this value, so the case with no active examples shows that b is left
  // untouched.
  sv_model.b = 42;
  // Both working-set examples are at C, so no free one fixes b and it has to come from the bounds
  // that the active examples put on it.
  ints ws = list_of({2, 3}), active = list_of(GetParam().active);
  EXPECT_EQ(calculate_svm_model(docs.data(), labels.data(), unlabeled.data(), kernel_sum.data(),
                                alphas.data(), alphas_old.data(), rhs.data(), &parm, ws.data(),
                                active.data(), &sv_model),
            2);
  EXPECT_EQ(sv_model.bounded_sv_count, 2);
  EXPECT_NEAR(sv_model.b, GetParam().b, 1e-12);
}

// In the first case the largest low is 0.8 and the smallest high is -0.5; b is minus their middle,
// -0.15. With candidates on one side only, b is minus the tightest value of that side.
INSTANTIATE_TEST_SUITE_P(Table, AllAtBound,
                         ::testing::Values(BoundCase{{0, 1, 2, 3}, -(0.8 + -0.5) / 2},
                                           BoundCase{{0, 2}, -0.8},  // low candidates only
                                           BoundCase{{1, 3}, 0.5},   // high candidates only
                                           BoundCase{{}, 42}));      // none: b stays

// b = 0.1, target 1, tolerance 0.01. 0: free, dist 1.2 (0.2 too high);
// 1: at 0, dist 0.5 (0.5 too low); 2: at C, dist 0.5 (fine); 3: at 0, dist 2.1
// (fine); 4: at 0, dist -0.6 (1.6 too low, misclassified); 5 inconsistent and
// 6 unlabelled are skipped.
class Optimality : public OptimizerSteps {
 protected:
  void SetUp() override {
    OptimizerSteps::SetUp();
    make_problem({+1, -1, +1, -1, +1, +1, 0});
    alphas = {0.5, 0, 1, 0, 0, 0, 0.5};
    kernel_sum = {1.3, -0.4, 0.6, -2, -0.5, -9, -9};
    inconsistent[5] = 1;
    sv_model.b = 0.1;
    last_suboptimal.assign(n, 0);
  }
  int32_t check(const ints& set, int32_t kernel_type) {
    kparm.kernel_type = kernel_type;
    ints active = list_of(set);
    return check_optimality(&sv_model, labels.data(), unlabeled.data(), alphas.data(),
                            kernel_sum.data(), rhs.data(), n, &parm, &max_violation, 0.001,
                            &misclassified, inconsistent.data(), active.data(),
                            last_suboptimal.data(), 7, &kparm);
  }
  double max_violation = 1.0;
  int32_t misclassified = -1;
  ints last_suboptimal;
};

TEST_F(Optimality, PlainCheckWithANonLinearKernel) {
  parm.shrink_epsilon = 0.5;
  EXPECT_EQ(check({0, 1, 2, 3, 4, 5, 6}, RBF), 1);
  EXPECT_NEAR(max_violation, 1.6, 1e-12);
  EXPECT_EQ(misclassified, 1);
  // Mixes the old margin with the max_violation of 1.0 that was passed in, 0.35 + 0.3 = 0.65, and
  // not with the 1.6 just found.
  EXPECT_DOUBLE_EQ(parm.shrink_epsilon, 0.7 * 0.5 + 0.3 * 1.0);
  // Not safely at a bound with margin 0.65: all but 3.
  EXPECT_EQ(last_suboptimal, (ints{7, 7, 7, 0, 7, 0, 0}));
}

TEST_F(Optimality, PlainCheckWithTheLinearKernel) {
  EXPECT_EQ(check({0, 1, 2, 3, 4}, LINEAR), 1);
  EXPECT_DOUBLE_EQ(parm.shrink_epsilon, 0.001 - 0.01);
  // The margin is now -0.009, so example 2 with dist 0.5 lies well below 1.009 and counts as
  // safely at its bound.
  EXPECT_EQ(last_suboptimal, (ints{7, 7, 0, 0, 7, 0, 0}));
}

TEST_F(Optimality, SatisfiedWithinTheTolerance) {
  // Example 5 would have dist -9 - 0.1 = -9.1, a gross violation, so a result of 0 shows that it
  // was skipped.
  EXPECT_EQ(check({2, 3, 5, 6}, RBF), 0);
  EXPECT_EQ(max_violation, 0.0);
  EXPECT_EQ(misclassified, 0);
}

// Slack sets 1 = {0, 1} and 2 = {2, 3}, b = 0, target 1.
TEST_F(OptimizerSteps, SharedSlacksAndTheirCheck) {
  make_problem({+1, -1, +1, -1});
  make_docs();
  kernel_sum = {0.4, -0.7, 1.5, -1.2};  // y ks: 0.4, 0.7, 1.5, 1.2
  ints active = all_examples();
  // Slack sets are numbered from 1, so entry 0 is spare and its -5 must survive. alpha_slack holds
  // the alpha sums of the sets: 0.6 + 0.4 = 1, which is C, and 0.3 + 0 = 0.3.
  std::vector<double> slack(3, -5), alpha_slack = {0.0, 1.0, 0.3};
  alphas = {0.6, 0.4, 0.3, 0};
  compute_shared_slacks(docs.data(), labels.data(), alphas.data(), kernel_sum.data(), rhs.data(),
                        active.data(), &parm, slack.data(), alpha_slack.data());
  EXPECT_EQ(slack[0], -5.0);          // no active member
  // The slack of a set is its largest shortfall: 0.6 from example 0 against 0.3 from example 1.
  EXPECT_NEAR(slack[1], 0.6, 1e-12);  // 1 - 0.4
  EXPECT_NEAR(slack[2], 0.0, 1e-12);  // both satisfied

  // Set 1 is full: its members' dist = y ks + slack = 1.0 and 1.3; 1 violates.
  double violation = -1;
  // Example 2 exceeds its target by 0.5, more than the 0.3 of example 1, but its set isn't full
  // and is not a candidate here. The optimality check below does count it.
  EXPECT_EQ(select_next_qp_slackset(docs.data(), labels.data(), alphas.data(), kernel_sum.data(),
                                    slack.data(), alpha_slack.data(), rhs.data(), &parm,
                                    active.data(), &violation),
            1);
  EXPECT_NEAR(violation, 0.3, 1e-12);

  sv_model.b = 0;
  double max_violation = 0;
  int32_t misclassified = -1;
  ints last_suboptimal(n, 0);
  kparm.kernel_type = LINEAR;
  EXPECT_EQ(check_optimality_sharedslack(
                docs.data(), &sv_model, labels.data(), alphas.data(), kernel_sum.data(), rhs.data(),
                slack.data(), alpha_slack.data(), n, &parm, &max_violation, 0.001, &misclassified,
                active.data(), last_suboptimal.data(), 3, &kparm),
            1);
  EXPECT_NEAR(max_violation, 0.5, 1e-12);  // example 2: dist 1.5 with a > 0
  EXPECT_EQ(misclassified, 0);
  EXPECT_DOUBLE_EQ(parm.shrink_epsilon, -0.005);
}

// The third example is left out of the sum; it would add 0.9 * -1 + 0.5 * 0.9 * 4 = 0.9. The two
// active ones give -0.75 + 0.25 and -0.2 + 0.2, together -0.5.
TEST_F(OptimizerSteps, ObjectiveOverTheActiveExamples) {
  make_problem({+1, -1, +1});
  alphas = {0.5, 0.2, 0.9};
  kernel_sum = {1.0, -2.0, 4.0};
  rhs = {0.5, 0.0, 0.0};
  ints active = list_of({0, 1});
  EXPECT_DOUBLE_EQ(compute_objective_function(alphas.data(), kernel_sum.data(), rhs.data(), -1,
                                              labels.data(), active.data()),
                   0.5 * (-1 - 0.5) + 0.25 * 1.0 + 0.2 * -1 + 0.5 * 0.2 * -1 * -2.0);
}

struct InconsistentCase {
  int32_t kind;  // 1 at the bound, 2 misclassified, 3 the worst misclassified
  ints flagged;
};

class Inconsistent : public OptimizerSteps,
                     public ::testing::WithParamInterface<InconsistentCase> {};

// (ks - b) y with b = 0.5: 0.5, -1.5, -1.5, 0.0, -3 (already flagged), -4
// (unlabelled); alphas at C: 1, 3, 4.
TEST_P(Inconsistent, FlagsAndCounts) {
  make_problem({+1, +1, -1, -1, +1, +1});
  kernel_sum = {1.0, -1.0, 2.0, 0.5, -2.5, -3.5};
  alphas = {0.5, 1, 0.2, 1, 1, 0};
  inconsistent[4] = 1;
  unlabeled[5] = 1;
  sv_model.b = 0.5;
  // Starts at 1 for example 4, which is flagged already; the steps add to the count rather than
  // set it.
  int32_t count = 1;
  int32_t result = 0;
  switch (GetParam().kind) {
    case 1:
      result = identify_inconsistent(alphas.data(), labels.data(), unlabeled.data(), n, &parm,
                                     &count, inconsistent.data());
      break;
    case 2:
      result = identify_misclassified(kernel_sum.data(), labels.data(), unlabeled.data(), n,
                                      &sv_model, &count, inconsistent.data());
      break;
    default:
      result = identify_one_misclassified(kernel_sum.data(), labels.data(), unlabeled.data(), n,
                                          &sv_model, &count, inconsistent.data());
  }
  const ints& flagged = GetParam().flagged;
  EXPECT_EQ(result, flagged.empty() ? 0 : 2);
  EXPECT_EQ(count, 1 + static_cast<int32_t>(flagged.size()));
  // Examples 4 and 5 are left to the count, which would be too high if either had been flagged by
  // the step.
  for (int32_t e = 0; e < 4; e++) {
    const bool expected = std::find(flagged.begin(), flagged.end(), e) != flagged.end();
    EXPECT_EQ(inconsistent[e], expected ? 1 : 0) << e;
  }
}

// Misclassified includes a margin of exactly 0, hence example 3 in the second case. In the third,
// 1 and 2 tie at -1.5, and the lower margins of 4 and 5 are skipped.
INSTANTIATE_TEST_SUITE_P(Table, Inconsistent,
                         ::testing::Values(InconsistentCase{1, {1, 3}},
                                           InconsistentCase{2, {1, 2, 3}},
                                           InconsistentCase{3, {1}}));  // first of the tie

TEST_F(OptimizerSteps, OneMisclassifiedFlagsNothingWithoutANegativeMargin) {
  make_problem({+1, -1});
  kernel_sum = {1.0, -1.0};
  int32_t count = 0;
  EXPECT_EQ(identify_one_misclassified(kernel_sum.data(), labels.data(), unlabeled.data(), n,
                                       &sv_model, &count, inconsistent.data()),
            0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(inconsistent, (ints{0, 0}));
}

// kernel_sum brought up to date from scratch equals sum_j a_j y_j K(i, j), for
// the linear kernel's sparse path and for a cached and an uncached RBF kernel.
TEST_F(OptimizerSteps, GradientUpdateMatchesTheDirectSum) {
  make_problem({+1, -1, +1, -1, +1, -1, +1});
  make_docs();
  const std::vector<double> start = {0.1, 0, 0.7, 0.3, 0, 1, 0.25};
  for (int32_t type : {LINEAR, RBF}) {
    for (bool cached : {false, true}) {
      kparm.kernel_type = type;
      kernel_cache* cache = cached ? kernel_cache_init(n, 4) : nullptr;
      // Caches one row only, so a single update has to work with both cached and freshly computed
      // rows.
      if (cache != nullptr) cache_kernel_row(cache, docs.data(), 2, &kparm);
      alphas = start;
      // The update adds the change from alphas_old to alphas. Starting from zeros, that change is
      // the whole sum.
      std::fill(alphas_old.begin(), alphas_old.end(), 0.0);
      std::fill(kernel_sum.begin(), kernel_sum.end(), 0.0);
      std::vector<float> kernel_row(n);
      std::vector<double> weight_scratch(4, 0.0);
      ints all = all_examples();
      update_linear_component(docs.data(), labels.data(), all.data(), alphas.data(),
                              alphas_old.data(), all.data(), n, 2, &kparm, cache, kernel_sum.data(),
                              kernel_row.data(), weight_scratch.data());
      for (int32_t i = 0; i < n; i++) {
        double expected = 0;
        for (int32_t j = 0; j < n; j++) expected += start[j] * labels[j] * kernel_value(i, j);
        EXPECT_NEAR(kernel_sum[i], expected, 1e-5) << "type " << type << " example " << i;
      }
      // The linear path uses this as a work array and must hand it back zeroed, or the next update
      // would start from leftover weights.
      EXPECT_EQ(weight_scratch, std::vector<double>(4, 0.0));
      if (cache != nullptr) kernel_cache_cleanup(cache);
    }
  }
}

// The assembled sub-problem is W restricted to the working set: H = y y' K,
// c = eps - y c + y (kernel_sum minus the working set's share), and the
// equality constant sums a y of the support vectors outside it.
TEST_F(OptimizerSteps, SubProblemAssembly) {
  make_problem({+1, -1, +1, -1, +1});
  make_docs();
  make_model();
  kparm.kernel_type = RBF;
  parm.use_threshold = 1;
  alphas = {0.2, 0.5, 0, 0.3, 0.4};
  ints all = all_examples();
  std::vector<float> kernel_row(n);
  update_linear_component(docs.data(), labels.data(), all.data(), alphas.data(), alphas_old.data(),
                          all.data(), n, 2, &kparm, nullptr, kernel_sum.data(), kernel_row.data(),
                          nullptr);
  calculate_svm_model(docs.data(), labels.data(), unlabeled.data(), kernel_sum.data(),
                      alphas.data(), alphas_old.data(), rhs.data(), &parm, all.data(), all.data(),
                      &sv_model);
  const ints w = {1, 2, 4};
  ints ws = list_of(w), exclude(n, 0);
  exclude[0] = 1;  // left out of the equality
  // The flags must name the same examples as ws; the assembly uses them to tell the working set
  // from the support vectors outside it.
  for (int32_t e : w) chosen[e] = 1;
  std::vector<double> eq_coef(10), eq_const(1), hessian(100), linear(10), initial(10), lower(10),
      upper(10);
  // The structure only points into the vectors, which must outlive it; the two sizes start at 0
  // and are filled in by the assembly.
  quadratic_program qp{0,
                       0,
                       eq_coef.data(),
                       eq_const.data(),
                       hessian.data(),
                       linear.data(),
                       initial.data(),
                       lower.data(),
                       upper.data()};
  compute_matrices_for_optimization(docs.data(), labels.data(), unlabeled.data(), exclude.data(),
                                    0.25, chosen.data(), all.data(), ws.data(), &sv_model,
                                    alphas.data(), kernel_sum.data(), rhs.data(), 3, n, &parm,
                                    kernel_row.data(), &kparm, &qp);
  EXPECT_EQ(qp.num_vars, 3);
  EXPECT_EQ(qp.num_eq, 1);
  // Minus the 0.25 passed in, plus example 3's -0.3, gives -0.55. Example 0 is excluded, so its
  // 0.2 doesn't enter.
  EXPECT_NEAR(eq_const[0], -0.25 + alphas[3] * labels[3], 1e-12);
  for (int32_t a = 0; a < 3; a++) {
    const int32_t i = w[a];
    double outside = 0;
    // Example 0 is excluded from the equality only; its kernel share still belongs in the linear
    // term.
    for (int32_t j : {0, 3}) outside += alphas[j] * labels[j] * kernel_value(i, j);
    EXPECT_NEAR(linear[a], -1.0 + labels[i] * outside, 1e-6) << a;
    EXPECT_EQ(eq_coef[a], labels[i]);
    EXPECT_EQ(initial[a], alphas[i]);
    EXPECT_EQ(lower[a], 0.0);
    EXPECT_EQ(upper[a], costs[i]);
    for (int32_t b = 0; b < 3; b++) {
      // The matrix is packed with a row length of 3, the number of variables, although the buffer
      // holds 100 entries.
      EXPECT_NEAR(hessian[a * 3 + b], labels[i] * labels[w[b]] * kernel_value(i, w[b]), 1e-12);
    }
  }
}

// Sub-problems over every example, each followed by the gradient and model
// updates, reach the optimum of the whole dual: the plain optimality check
// then finds nothing to do, and the model agrees with the alphas.
TEST_F(OptimizerSteps, RepeatedWholeSubProblemsReachOptimality) {
  make_problem({+1, -1, +1, -1, +1, -1, +1, -1});
  make_docs();
  make_model();
  kparm.kernel_type = RBF;
  kparm.rbf_gamma = 0.5;
  parm.use_threshold = 1;
  parm.qp_size_max = n;
  parm.kt_epsilon = 0.001;
  ints all = all_examples(), exclude(n, 0);
  for (int32_t i = 0; i < n; i++) chosen[i] = 1;
  std::vector<double> eq_coef(n), eq_const(1), hessian(n * n), linear(n), initial(n), lower(n),
      upper(n);
  quadratic_program qp{0,
                       0,
                       eq_coef.data(),
                       eq_const.data(),
                       hessian.data(),
                       linear.data(),
                       initial.data(),
                       lower.data(),
                       upper.data()};
  std::vector<float> kernel_row(n);
  double qp_tolerance = parm.kt_epsilon;
  double max_violation = 0;
  int32_t misclassified = 0, retrain = 1, rounds = 0;
  ints last_suboptimal(n, 0);
  // The cap turns a failure to converge into a failed expectation instead of an endless loop.
  for (; retrain && rounds < 200; rounds++) {
    optimize_svm(docs.data(), labels.data(), unlabeled.data(), exclude.data(), 0, chosen.data(),
                 all.data(), &sv_model, n, all.data(), n, alphas.data(), kernel_sum.data(),
                 rhs.data(), &parm, kernel_row.data(), &kparm, &qp, &qp_tolerance);
    update_linear_component(docs.data(), labels.data(), all.data(), alphas.data(),
                            alphas_old.data(), all.data(), n, 2, &kparm, nullptr, kernel_sum.data(),
                            kernel_row.data(), nullptr);
    calculate_svm_model(docs.data(), labels.data(), unlabeled.data(), kernel_sum.data(),
                        alphas.data(), alphas_old.data(), rhs.data(), &parm, all.data(), all.data(),
                        &sv_model);
    // Only now may the old alphas be overwritten: both updates above work from the difference, and
    // an earlier copy would make it zero.
    alphas_old = alphas;
    retrain = check_optimality(&sv_model, labels.data(), unlabeled.data(), alphas.data(),
                               kernel_sum.data(), rhs.data(), n, &parm, &max_violation, 0.001,
                               &misclassified, inconsistent.data(), all.data(),
                               last_suboptimal.data(), rounds, &kparm);
  }
  EXPECT_EQ(retrain, 0) << "max violation " << max_violation << " after " << rounds;
  EXPECT_EQ(misclassified, 0);
  expect_positions_consistent();
  // Counts slot 0, so this asks for at least two support vectors. With a threshold the alphas of
  // the two classes must balance, so one alone cannot be a solution.
  EXPECT_GT(sv_model.sv_count, 2);
  double sum = 0;
  for (int32_t i = 0; i < n; i++) sum += labels[i] * alphas[i];
  EXPECT_NEAR(sum, 0.0, 1e-5);
  // kernel_sum kept incrementally equals the direct sum.
  for (int32_t i = 0; i < n; i++) {
    // The rounds only added differences to kernel_sum; rebuilding it from the alphas catches
    // errors that build up.
    double direct = 0;
    for (int32_t j = 0; j < n; j++) direct += alphas[j] * labels[j] * kernel_value(i, j);
    EXPECT_NEAR(kernel_sum[i], direct, 1e-5) << i;
  }
}

}  // namespace
