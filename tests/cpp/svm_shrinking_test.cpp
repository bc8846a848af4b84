// Shrinking and reactivation: which examples leave the active set, and that
// reactivation brings the kernel sums of the shrunk ones back to their exact
// values from the snapshots (non-linear kernels) or the weight change (linear).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "svm/dense_matrix.h"
#include "svm/optimizer_steps.h"
#include "svm/shrinking.h"
#include "svm_problems.h"
#include "svm_test_support.h"

namespace {

using svm_problems::example_set;
using svm_problems::generator;

// Runs shrink_problem and reactivate_inactive_examples on one random problem of 150 examples, once
// with a linear and once with an RBF kernel. The fixture holds the problem, the alphas and the
// shrink state, which the helpers change in place. A test marks examples as old or inconsistent,
// shrinks, moves the alphas of the remaining active ones, then reactivates. The resulting kernel
// sums are compared with sums recomputed from the current alphas, so the order of these steps
// decides which sums are stale when reactivation starts.
class Shrinking : public SvmTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    kernel = svm_problems::make_kernel(GetParam());
    learn = svm_problems::make_learn_parm(1.0, 1e-3);
    // One generator supplies the examples first and the alphas afterwards, so adding or reordering
    // draws changes the whole problem.
    generator random(5);
    svm_problems::add_random_examples(set, random, n, 8, 0.5);
    labels.assign(n, 1);
    for (int32_t i = 0; i < n; i += 2) labels[i] = -1;
    alphas.assign(n, 0.0);
    for (int32_t i = 0; i < n; i++) alphas[i] = random.uniform() < 0.5 ? 0.0 : random.uniform();
    rhs.assign(n, 0.0);
    cost.assign(n, 1.0);
    // learn keeps a raw pointer into cost, so cost must not be resized after this.
    learn.example_cost = cost.data();
    learn.tube_epsilon = -1;
    learn.shrink_epsilon = 0.1;
    inconsistent.assign(n, 0);
    unlabeled.assign(n, 0);
    // 1000 lies beyond the iterations 200 and 201 used below, so no example counts as old until a
    // test sets its entry to 0.
    last_suboptimal.assign(n, 1000);
    active_list.assign(n + 11, -1);
    init_shrink_state(&shrink, n, 50000);
    // Needs the active flags that init_shrink_state has just set up. The list has spare room
    // behind the n indices because it ends with -1.
    compute_index(shrink.active, n, active_list.data());
    the_model.b = 0.1;
  }
  void TearDown() override {
    shrink_state_cleanup(&shrink);
    set.release();
    SvmTest::TearDown();
  }

  // Recomputes the sums from the current alphas without consulting the shrink state, which makes
  // it an independent reference. The result is a copy and goes out of date once the alphas move.
  std::vector<double> exact_kernel_sum() {
    return svm_problems::margins(set.data(), n, alphas, labels, &kernel);
  }

  int32_t shrink_at(int32_t iteration, int32_t minimum) {
    return shrink_problem(set.data(), &learn, &shrink, &kernel, active_list.data(),
                          last_suboptimal.data(), iteration, n, minimum, alphas.data(),
                          inconsistent.data());
  }

  // What the optimiser does between shrink steps: new alphas for the active
  // examples, kernel sums kept current for the active ones only.
  void move_active_alphas(std::vector<double>& kernel_sum, generator& random) {
    for (int32_t i = 0; i < n; i++) {
      if (shrink.active[i]) alphas[i] = random.uniform();
    }
    // Computed after the whole alpha loop, since one changed alpha can affect the sums of many
    // examples. Inactive entries keep their old values, and reactivation has to repair those.
    const std::vector<double> exact = exact_kernel_sum();
    for (int32_t i = 0; i < n; i++) {
      if (shrink.active[i]) kernel_sum[i] = exact[i];
    }
  }

  void reactivate(std::vector<double>& kernel_sum, double* max_violation) {
    std::vector<float> row(n);
    double* weights = create_nvector(8);
    clear_nvector(weights, 8);
    reactivate_inactive_examples(labels.data(), unlabeled.data(), alphas.data(), &shrink,
                                 kernel_sum.data(), rhs.data(), n, 8, 1, &learn,
                                 inconsistent.data(), set.data(), &kernel, nullptr, &the_model,
                                 row.data(), weights, max_violation);
    // Features count from 1, so 8 features need the indices 0 to 8. The work vector must come back
    // zeroed.
    for (int32_t f = 0; f <= 8; f++) EXPECT_EQ(weights[f], 0.0) << "scratch left dirty";
    free_nvector(weights);
  }

  const int32_t n = 150;
  kernel_parm kernel{};
  learn_parm learn;
  example_set set;
  std::vector<int32_t> labels, inconsistent, unlabeled, last_suboptimal, active_list;
  std::vector<double> alphas, rhs, cost;
  shrink_state shrink{};
  model the_model{};
};

TEST_P(Shrinking, TooFewCandidatesShrinkNothing) {
  // 99 old examples are one short of the minimum of 100, so the step is abandoned as a whole.
  for (int32_t i = 0; i < 99; i++) last_suboptimal[i] = 0;
  learn.shrink_after = 100;
  // At this level a successful step prints a message, so an empty console also shows that nothing
  // was shrunk.
  verbosity = 2;
  EXPECT_EQ(shrink_at(200, 100), n);
  EXPECT_EQ(host_capture::console(), "");
  EXPECT_EQ(shrink.shrink_steps, 0);
  for (int32_t i = 0; i < n; i++) EXPECT_EQ(shrink.active[i], 1);
}

TEST_P(Shrinking, InconsistentExamplesGoAtTheFirstStep) {
  learn.shrink_after = 100000;  // nobody is old enough
  for (int32_t i = 0; i < 120; i++) inconsistent[i] = 1;
  verbosity = 2;
  EXPECT_EQ(shrink_at(200, 100), n - 120);
  EXPECT_NE(host_capture::console().find(" Number of inactive variables = 120\n"),
            std::string::npos);
  // Examples 0 to 119 are gone, so the list starts at 120 and its 30 survivors are followed by -1.
  EXPECT_EQ(active_list[0], 120);
  EXPECT_EQ(active_list[n - 120], -1);
  if (GetParam() == LINEAR) {
    EXPECT_EQ(shrink.shrink_steps, 0);
  } else {
    ASSERT_EQ(shrink.shrink_steps, 1);
    for (int32_t i = 0; i < n; i++) EXPECT_EQ(shrink.alpha_snapshots[0][i], alphas[i]);
  }
  for (int32_t i = 0; i < 120; i++) EXPECT_EQ(shrink.deactivated_at[i], 0);
}

TEST_P(Shrinking, ReactivationRestoresExactKernelSums) {
  generator random(17);
  std::vector<double> kernel_sum = exact_kernel_sum();
  learn.shrink_after = 100;
  // Two shrink steps with the alphas moving in between and after.
  for (int32_t i = 0; i < 60; i++) last_suboptimal[i] = 0;
  // At iteration 200 an entry of 0 is 200 iterations old, above the limit of 100. Examples 0 to 59
  // leave here and miss both later moves; 60 to 119 miss just the second.
  ASSERT_EQ(shrink_at(200, 50), n - 60);
  move_active_alphas(kernel_sum, random);
  for (int32_t i = 60; i < 120; i++) last_suboptimal[i] = 0;
  ASSERT_EQ(shrink_at(201, 50), n - 120);
  move_active_alphas(kernel_sum, random);

  double max_violation = -1;
  reactivate(kernel_sum, &max_violation);
  const std::vector<double> exact = exact_kernel_sum();
  double violation = 0;
  for (int32_t i = 0; i < n; i++) {
    EXPECT_NEAR(kernel_sum[i], exact[i], 1e-5) << i;
    // Repeats the optimality check by hand. With an alpha of 0.4, a dist of 1.3 violates by 0.3;
    // with an alpha of 0 that dist is fine, but 0.6 would violate by 0.4.
    const double dist = (exact[i] - the_model.b) * labels[i];
    const double target = 1.0;
    if (alphas[i] > 1e-15 && dist > target) violation = std::max(violation, dist - target);
    if (alphas[i] < 1 - 1e-15 && dist < target) violation = std::max(violation, target - dist);
  }
  EXPECT_NEAR(max_violation, violation, 1e-5);
  if (GetParam() == LINEAR) {
    EXPECT_EQ(shrink.deactivated_at[0], -1);
  } else {
    EXPECT_EQ(shrink.alpha_snapshots[0], nullptr);  // superseded by the newest
    for (int32_t i = 0; i < n; i++) EXPECT_EQ(shrink.alpha_snapshots[1][i], alphas[i]);
    // Example 0 left at step 0, whose snapshot has been released, so its entry must now name the
    // surviving snapshot 1.
    EXPECT_EQ(shrink.deactivated_at[0], 1);
  }

  // A second reactivation after more moves stays exact.
  for (int32_t i = 0; i < n; i++) {
    // Clears the flags directly instead of shrinking, so no new snapshot is taken. The second
    // reactivation must start from the one refreshed by the first.
    if (i < 100) shrink.active[i] = 0;
  }
  move_active_alphas(kernel_sum, random);
  reactivate(kernel_sum, &max_violation);
  const std::vector<double> later = exact_kernel_sum();
  for (int32_t i = 0; i < n; i++) EXPECT_NEAR(kernel_sum[i], later[i], 1e-5) << i;
}

TEST_P(Shrinking, SharedSlacksReactivateEveryConsistentExample) {
  std::vector<double> kernel_sum = exact_kernel_sum();
  learn.shrink_after = 100;
  for (int32_t i = 0; i < 120; i++) last_suboptimal[i] = 0;
  ASSERT_EQ(shrink_at(200, 100), n - 120);
  // Marked after the shrink step, when example 5 is already inactive. It must stay out while the
  // other 119 shrunk examples return.
  inconsistent[5] = 1;
  learn.shared_slack = 1;
  double max_violation = 0;
  reactivate(kernel_sum, &max_violation);
  for (int32_t i = 0; i < n; i++) EXPECT_EQ(shrink.active[i], i == 5 ? 0 : 1) << i;
}

// The name function calls whatever is not LINEAR "Rbf", so a third kernel needs its own name:
// GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Kernels, Shrinking, ::testing::Values(LINEAR, RBF),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == LINEAR ? "Linear" : "Rbf");
                         });

}  // namespace
