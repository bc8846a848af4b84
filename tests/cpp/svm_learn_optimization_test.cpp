// The optimisation learner over the decomposition optimiser: small duals of
// constraint sets, plain and with shared slacks, checked against optimality
// conditions computed from scratch and against an independent solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "svm/decomposition.h"
#include "svm/kernel_cache.h"
#include "svm/learn_optimization.h"
#include "svm/model_files.h"
#include "svm/qp_solver.h"
#include "svm_problems.h"
#include "svm_test_support.h"

namespace {

using svm_problems::example_set;
using svm_problems::generator;

// Solves small duals with svm_learn_optimization and checks the answers with arithmetic done
// outside the optimiser. In the parametrised suite, learn_once trains a model and reads its alphas
// back, evaluate recomputes margins, dual value and weight norm from them, and expect_optimal
// holds these against the KT conditions; plain cold starts are also compared with reference_dual.
// The remaining tests call the learner directly to check defaults, starting values, messages,
// early stops and what an aborted call leaves allocated. Messages are read from the captured
// console, so tests that look for progress output raise verbosity before the call.
struct solution {
  std::vector<double> alphas;
  std::vector<double> margins;
  double dual = 0;  // sum a_i rhs_i - 1/2 |w|^2
  double weight_norm_squared = 0;
};

solution evaluate(example_set& set, const std::vector<double>& rhs,
                  const std::vector<double>& alphas, kernel_parm* kernel) {
  solution s;
  s.alphas = alphas;
  const std::vector<int32_t> labels(set.size(), 1);
  s.margins = svm_problems::margins(set.data(), set.size(), alphas, labels, kernel);
  for (int32_t i = 0; i < set.size(); i++) {
    s.weight_norm_squared += alphas[i] * s.margins[i];
    s.dual += alphas[i] * rhs[i];
  }
  s.dual -= 0.5 * s.weight_norm_squared;
  return s;
}

// Exact coordinate descent on the box-constrained dual: the reference optimum.
double reference_dual(example_set& set, const std::vector<double>& rhs, double cost,
                      kernel_parm* parameters) {
  // Each alpha has its own bound here, so the result is a reference for plain duals only; a shared
  // slack would tie the alphas of a set together.
  const int32_t n = set.size();
  std::vector<std::vector<double>> gram(n, std::vector<double>(n));
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) gram[i][j] = kernel(parameters, set.docs[i], set.docs[j]);
  }
  std::vector<double> alphas(n, 0.0), margin(n, 0.0);
  for (int sweep = 0; sweep < 200000; sweep++) {
    double largest = 0;
    for (int32_t i = 0; i < n; i++) {
      // The exact maximum along one coordinate, clipped to the box. With gram 1, rhs 1.2, margin 0
      // and cost 0.8 the step to 1.2 stops at 0.8. The division requires a nonzero diagonal, so an
      // all-zero example must not be passed with a linear kernel.
      const double updated = std::clamp(alphas[i] + (rhs[i] - margin[i]) / gram[i][i], 0.0, cost);
      const double delta = updated - alphas[i];
      if (delta == 0) continue;
      largest = std::max(largest, std::fabs(delta));
      alphas[i] = updated;
      // The margins must follow every change at once, because the next coordinate in the same
      // sweep already uses them.
      for (int32_t j = 0; j < n; j++) margin[j] += delta * gram[i][j];
    }
    // A sweep that moved no alpha by 1e-13 or more ends the search; the sweep limit only bounds
    // the running time.
    if (largest < 1e-13) break;
  }
  double dual = 0;
  for (int32_t i = 0; i < n; i++) dual += alphas[i] * rhs[i] - 0.5 * alphas[i] * margin[i];
  return dual;
}

struct dual_case {
  const char* name;
  int32_t kernel_type;
  bool shared;
  bool with_cache;
  int32_t n;
};

class OptimizationLearner : public SvmTest, public ::testing::WithParamInterface<dual_case> {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    const dual_case& c = GetParam();
    kernel = svm_problems::make_kernel(c.kernel_type);
    learn = svm_problems::make_learn_parm(cost, epsilon);
    learn.shared_slack = c.shared ? 1 : 0;
    // The seed depends only on n, so each test of a case sees the same problem. The right-hand
    // sides are drawn after the examples from the same generator, so changing how the examples are
    // drawn changes them too.
    generator random(7u + static_cast<uint32_t>(c.n));
    svm_problems::add_random_examples(set, random, c.n, 12, 0.4, 0.0, c.shared ? 7 : 0);
    for (int32_t i = 0; i < c.n; i++) rhs.push_back(random.uniform() * 1.5);
  }
  void TearDown() override {
    set.release();
    SvmTest::TearDown();
  }

  // Runs the learner; the alphas come back through alphas_io when given.
  solution learn_once(learn_parm parm, double* alphas_io = nullptr) {
    // The learner must work with a null cache as well. A budget of 4 MB is the smallest that gives
    // any slots, since the cache size is rounded down to multiples of 4.
    kernel_cache* cache = GetParam().with_cache ? kernel_cache_init(set.size(), 4) : nullptr;
    model* m = svm_problems::new_model();
    // parm is the function's own copy, so settings the learner writes back do not carry over into
    // a later run of the same test.
    svm_learn_optimization(set.data(), rhs.data(), set.size(), 12, &parm, &kernel, cache, m,
                           alphas_io);
    std::vector<double> alphas = svm_problems::alphas_of(m, set.size());
    if (alphas_io != nullptr) {
      for (int32_t i = 0; i < set.size(); i++) EXPECT_DOUBLE_EQ(alphas_io[i], alphas[i]) << i;
    }
    last_max_violation = m->max_violation;
    last_bounded = m->bounded_sv_count;
    // The 0 leaves the examples alone: they belong to set, which evaluate reads next and a second
    // learn_once may train on again.
    free_model(m, 0);
    if (cache != nullptr) kernel_cache_cleanup(cache);
    return evaluate(set, rhs, alphas, &kernel);
  }

  // The KT conditions with tolerance tol, per example or per slack set, and
  // the duality gap they imply.
  void expect_optimal(const solution& s, double tol) {
    const int32_t n = set.size();
    if (!GetParam().shared) {
      // An alpha strictly between the bounds passes both checks, which pins its margin to within
      // tol of rhs. At the lower bound the margin may be larger, at the upper bound smaller. The
      // 1e-10 offsets keep rounding noise from counting as off the bound.
      for (int32_t i = 0; i < n; i++) {
        EXPECT_GE(s.alphas[i], 0.0);
        EXPECT_LE(s.alphas[i], cost + 1e-12);
        if (s.alphas[i] > 1e-10) {
          EXPECT_LE(s.margins[i], rhs[i] + tol) << i;
        }
        if (s.alphas[i] < cost - 1e-10) {
          EXPECT_GE(s.margins[i], rhs[i] - tol) << i;
        }
      }
      // Plain cases end here; the duality gap below is worked out from slack sets.
      return;
    }
    std::map<int32_t, double> alpha_sum, slack;
    for (int32_t i = 0; i < n; i++) {
      const int32_t set_index = set.docs[i]->slack_index;
      alpha_sum[set_index] += s.alphas[i];
      // A new map entry starts at 0, so the slack is the largest violation in the set but never
      // negative. With rhs 1 and margins 0.7 and 1.2 it is 0.3.
      slack[set_index] = std::max(slack[set_index], rhs[i] - s.margins[i]);
    }
    double slack_total = 0;
    double alpha_total = 0;
    for (const auto& [index, sum] : alpha_sum) {
      EXPECT_LE(sum, cost + 1e-9) << "set " << index;
      // A set that has not used up its cost could still raise an alpha, so at the optimum it may
      // not need any slack beyond tol.
      if (sum < cost - 1e-9) {
        EXPECT_LE(slack[index], tol) << "set " << index;
      }
      slack_total += slack[index];
      alpha_total += sum;
    }
    for (int32_t i = 0; i < n; i++) {
      // Only the most violated constraints of a set may carry weight: a positive alpha must have a
      // violation within tol of the set's slack.
      if (s.alphas[i] > 1e-10) {
        EXPECT_GE(rhs[i] - s.margins[i], slack[set.docs[i]->slack_index] - tol) << i;
      }
    }
    const double primal = 0.5 * s.weight_norm_squared + cost * slack_total;
    // Weak duality keeps the primal at or above the dual; the 1e-9 allows for rounding.
    EXPECT_GE(primal - s.dual, -1e-9);
    // The gap equals, summed over the sets, (cost - sum) * slack plus each alpha times the
    // distance of its violation from the slack. The checks above bound these by tol * cost per set
    // and tol * alpha per example, which gives this limit.
    EXPECT_LE(primal - s.dual, tol * (cost * alpha_sum.size() + alpha_total) + 1e-9);
  }

  const double cost = 0.8;
  const double epsilon = 1e-4;
  // Inside the fixture this name hides the free function kernel, so code that calls the function,
  // such as reference_dual, has to live outside or name its parameters differently.
  kernel_parm kernel{};
  learn_parm learn;
  example_set set;
  std::vector<double> rhs;
  double last_max_violation = 0;
  int32_t last_bounded = 0;
};

TEST_P(OptimizationLearner, ColdStartMeetsTheOptimalityConditions) {
  const solution s = learn_once(learn);
  expect_optimal(s, 2 * epsilon);
  EXPECT_LE(last_max_violation, epsilon);
  if (!GetParam().shared) {
    // The relative part scales with the problem, and the 1e-6 keeps the check meaningful when the
    // dual is close to zero.
    EXPECT_NEAR(s.dual, reference_dual(set, rhs, cost, &kernel), 1e-3 * std::fabs(s.dual) + 1e-6);
  } else {
    int32_t full_sets = 0;
    std::map<int32_t, double> sums;
    for (int32_t i = 0; i < set.size(); i++) sums[set.docs[i]->slack_index] += s.alphas[i];
    // Alphas 0.5 and 0.3 in one set fill it at cost 0.8, although neither reaches the bound alone.
    for (const auto& entry : sums) full_sets += entry.second > cost - 1e-15;
    EXPECT_EQ(last_bounded, full_sets);  // full slack sets, not support vectors
  }
}

TEST_P(OptimizationLearner, WarmStartReachesTheColdOptimum) {
  const solution cold = learn_once(learn);
  // Negative and oversized starts are made feasible by the learner.
  generator random(99);
  std::vector<double> start(set.size());
  // A draw of 0 gives -0.2 and a draw of 1 gives 0.4. One alpha thus stays under the cost of 0.8,
  // and a start becomes too large only through the sum over a slack set.
  for (double& a : start) a = (random.uniform() * 3 - 1) * cost / 4;
  const solution warm = learn_once(learn, start.data());
  expect_optimal(warm, 2 * epsilon);
  // Dual values are compared and not alphas, because the optimum can be reached by different
  // alphas, for instance with 40 examples in 12 dimensions under the linear kernel.
  EXPECT_NEAR(warm.dual, cold.dual, 1e-3 * std::fabs(cold.dual) + 1e-6);
}

TEST_P(OptimizationLearner, ShrinkingOnAndOffReachTheSameOptimum) {
  learn_parm eager = learn;
  eager.shrink_after = 2;
  verbosity = 2;
  const solution shrunk = learn_once(eager);
  // Searched before the second run, so a match can only come from the run with eager shrinking.
  const bool did_shrink = host_capture::console().find(" Shrinking...done.") != std::string::npos;
  verbosity = 0;
  learn_parm never = learn;
  never.shrink_after = 99999999;
  const solution plain = learn_once(never);
  // Small cases may converge before anything is shrunk, so only the large ones must show the
  // message; without it the comparison would prove nothing about shrinking.
  if (GetParam().n >= 200) {
    EXPECT_TRUE(did_shrink) << "the case is meant to shrink";
  }
  expect_optimal(shrunk, 2 * epsilon);
  EXPECT_NEAR(shrunk.dual, plain.dual, 1e-3 * std::fabs(plain.dual) + 1e-6);
}

// Both kernels run plain and shared at n = 40 and again at n = 300, which passes the n >= 200
// check of the shrinking test. Two plain RBF cases use a cache.
INSTANTIATE_TEST_SUITE_P(Duals, OptimizationLearner,
                         ::testing::Values(dual_case{"LinearPlain", LINEAR, false, false, 40},
                                           dual_case{"LinearShared", LINEAR, true, false, 40},
                                           dual_case{"RbfPlain", RBF, false, false, 40},
                                           dual_case{"RbfShared", RBF, true, false, 40},
                                           dual_case{"RbfPlainCached", RBF, false, true, 40},
                                           dual_case{"LinearPlainLarge", LINEAR, false, false, 300},
                                           dual_case{"LinearSharedLarge", LINEAR, true, false, 300},
                                           dual_case{"RbfPlainLarge", RBF, false, true, 300},
                                           dual_case{"RbfSharedLarge", RBF, true, false, 300}),
                         [](const ::testing::TestParamInfo<dual_case>& info) {
                           // The names become part of the test names, so googletest needs them
                           // unique and made of letters, digits or underscores.
                           return info.param.name;
                         });

class OptimizationLearnerSettings : public SvmTest {};

TEST_F(OptimizationLearnerSettings, DefaultsAndTheToleranceRestored) {
  // Unit-length examples and the linear kernel: the default C is 1.
  example_set set;
  set.add({{1, 1.0f}});
  set.add({{2, 0.6f}, {3, 0.8f}});
  set.add({{1, -0.6f}, {3, 0.8f}});
  std::vector<double> rhs = {1, 1, 0.5};
  // The cost 0 asks the learner to derive its own, and new_vars_per_qp = 0 below likewise requests
  // a default.
  learn_parm learn = svm_problems::make_learn_parm(0.0, 1e-3);
  learn.new_vars_per_qp = 0;
  learn.shared_slack = 0;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  verbosity = 1;
  model* m = svm_problems::new_model();
  // learn is passed by address, and the checks below read the settings the call has left in it.
  svm_learn_optimization(set.data(), rhs.data(), 3, 3, &learn, &kernel, nullptr, m, nullptr);
  EXPECT_NEAR(learn.slack_cost, 1.0, 1e-6);  // weights are single precision
  EXPECT_NE(host_capture::console().find("Setting default regularization parameter C=1.0000\n"),
            std::string::npos);
  EXPECT_EQ(learn.new_vars_per_qp, 10);
  EXPECT_DOUBLE_EQ(learn.kt_epsilon, 1e-3);  // the linear kernel's loose start is undone
  EXPECT_EQ(learn.use_threshold, 0);
  EXPECT_EQ(learn.tube_epsilon, 0.0);
  EXPECT_EQ(learn.example_cost, nullptr);
  EXPECT_EQ(m->doc_count, 3);
  EXPECT_EQ(m->max_feature_index, 3);
  EXPECT_EQ(m->b, 0.0);
  EXPECT_EQ(m->loo_error, -1.0);
  EXPECT_EQ(m->xa_precision, -1.0);
  EXPECT_NE(host_capture::console().find("Number of SV: "), std::string::npos);
  free_model(m, 0);
}

TEST_F(OptimizationLearnerSettings, NoDefaultCostFromAnEmptyOrAllZeroSet) {
  // The 1-slack learners' first call has no constraint at all.
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  for (int32_t shared : {0, 1}) {
    for (int32_t n : {0, 2}) {
      example_set set;
      // Every example is an empty vector, so its squared length is 0 and offers no scale for a
      // default cost. Slack index 1 satisfies the run with shared slacks.
      for (int32_t i = 0; i < n; i++) set.add({}, 1);
      // One element more than needed, so that rhs is not empty even when n is 0.
      std::vector<double> rhs(n + 1, 1.0);
      learn_parm learn = svm_problems::make_learn_parm(0.0, 1e-3);
      learn.shared_slack = shared;
      model* m = svm_problems::new_model();
      svm_learn_optimization(set.data(), rhs.data(), n, 1, &learn, &kernel, nullptr, m, nullptr);
      EXPECT_EQ(learn.slack_cost, 0.0) << n;
      // Only the unused slot 0 is counted, so 1 means no support vectors.
      EXPECT_EQ(m->sv_count, 1) << n;
      EXPECT_FALSE(std::isnan(m->max_violation)) << n;
      free_model(m, 0);
    }
  }
}

TEST_F(OptimizationLearnerSettings, WarmStartValuesAreMadeFeasible) {
  example_set set;
  set.add({{1, 1.0f}});
  set.add({{2, 1.0f}});
  std::vector<double> rhs = {0.0, 0.0};  // the optimum is all zero
  learn_parm learn = svm_problems::make_learn_parm(1.0, 1e-3);
  learn.shared_slack = 0;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  // With cost 1 the first value lies below the box and the second above it. The examples are
  // orthogonal and rhs is 0, so any nonzero alpha lowers the dual, and both entries must come back
  // as 0.
  std::vector<double> start = {-0.3, 5.0};
  verbosity = 1;
  model* m = svm_problems::new_model();
  svm_learn_optimization(set.data(), rhs.data(), 2, 2, &learn, &kernel, nullptr, m, start.data());
  EXPECT_NE(host_capture::console().find("Computing starting state...done.\n"), std::string::npos);
  EXPECT_EQ(start[0], 0.0);
  EXPECT_EQ(start[1], 0.0);
  free_model(m, 0);
}

TEST_F(OptimizationLearnerSettings, MissingSharedSlacksEndTheCall) {
  example_set set;
  set.add({{1, 1.0f}}, 1);
  // Index 0 counts as having no slack set, and a single such example is enough to end the call.
  set.add({{2, 1.0f}}, 0);
  std::vector<double> rhs = {1.0, 1.0};
  learn_parm learn = svm_problems::make_learn_parm(1.0, 1e-3);
  learn.shared_slack = 1;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  model* m = svm_problems::new_model();
  EXPECT_EQ(fatal_message([&] {
              svm_learn_optimization(set.data(), rhs.data(), 2, 2, &learn, &kernel, nullptr, m,
                                     nullptr);
            }),
            "Error: Missing shared slacks definitions in some of the examples.");
  // What the aborted call left is tracked, so the entry point can free it.
  EXPECT_GT(svm_memory_live_blocks(), 1u);
  svm_memory_release_all();
  // The release has already freed the examples, so the set must drop its pointers before it goes
  // out of scope.
  set.docs.clear();
}

TEST_F(OptimizationLearnerSettings, StallLimitEndsTheLoopWithItsWarning) {
  example_set set;
  generator random(3);
  svm_problems::add_random_examples(set, random, 30, 6, 0.5);
  std::vector<double> rhs(30, 1.0);
  learn_parm learn = svm_problems::make_learn_parm(1.0, 1e-6);
  learn.shared_slack = 0;
  learn.stall_limit = -1;  // the first iteration already counts as stalled
  kernel_parm kernel = svm_problems::make_kernel(RBF);
  verbosity = 1;
  model* m = svm_problems::new_model();
  svm_learn_optimization(set.data(), rhs.data(), 30, 6, &learn, &kernel, nullptr, m, nullptr);
  EXPECT_NE(host_capture::console().find(
                "\nWARNING: Relaxing KT-Conditions due to slow progress! Terminating!\n"),
            std::string::npos);
  // Pins down when the limit takes effect: the loop gives up at once instead of working towards
  // the tolerance of 1e-6.
  EXPECT_NE(host_capture::console().find("done. (2 iterations)\n"), std::string::npos);
  free_model(m, 0);
}

// An error or an interrupt inside the optimiser leaves only tracked blocks:
// after the entry point's release nothing is left (AddressSanitizer's leak
// check covers anything untracked).
TEST_F(OptimizationLearnerSettings, AbortedOptimisationLeavesOnlyTrackedBlocks) {
  for (bool shared : {false, true}) {
    example_set set;
    generator random(11);
    svm_problems::add_random_examples(set, random, 200, 10, 0.5, 0.0, shared ? 50 : 0);
    std::vector<double> rhs(200, 1.0);
    // High cost, a tiny tolerance and two variables per subproblem keep the optimiser busy long
    // enough for the interrupt to arrive.
    learn_parm learn = svm_problems::make_learn_parm(10.0, 1e-8);
    learn.shared_slack = shared ? 1 : 0;
    learn.qp_size_max = 2;  // many iterations
    kernel_parm kernel = svm_problems::make_kernel(RBF, 2.0);
    // A budget of 1 MB rounds down to no slots, so kernel values are computed directly. The cache
    // and the model get no cleanup call of their own after the abort; the release below covers
    // both.
    kernel_cache* cache = kernel_cache_init(200, 1);
    model* m = svm_problems::new_model();
    host_capture::interrupt_after(0);
    bool interrupted = false;
    try {
      svm_learn_optimization(set.data(), rhs.data(), 200, 10, &learn, &kernel, cache, m, nullptr);
    } catch (const host::Interrupted&) {
      interrupted = true;
    }
    // Switched off before the checks, so that the interrupt cannot fire in later code.
    host_capture::interrupt_after(-1);
    EXPECT_TRUE(interrupted) << shared;
    EXPECT_GT(svm_memory_live_blocks(), 0u);
    svm_memory_release_all();
    set.docs.clear();
  }
}

}  // namespace

namespace {

// Long shared-slack runs: the 100th iteration is an i-step whatever the sets
// violate, the 101st chooses at random (neither step is announced).
TEST_F(OptimizationLearnerSettings, EveryHundredthIterationIsAnIStep) {
  example_set set;
  generator random(11);
  svm_problems::add_random_examples(set, random, 200, 10, 0.5, 0.0, 20);
  std::vector<double> rhs(200, 1.0);
  // The tolerance of 1e-8, together with subproblems of two variables, is what makes the run pass
  // 102 iterations; loosening either may end it too early.
  learn_parm learn = svm_problems::make_learn_parm(0.05, 1e-8);
  learn.shared_slack = 1;
  learn.qp_size_max = 2;
  kernel_parm kernel = svm_problems::make_kernel(RBF, 2.0);
  verbosity = 2;
  model* m = svm_problems::new_model();
  svm_learn_optimization(set.data(), rhs.data(), 200, 10, &learn, &kernel, nullptr, m, nullptr);
  const std::string& out = host_capture::console();
  // An assertion that stops the test, because the searches below mean nothing in a shorter run.
  ASSERT_NE(out.find("Iteration 102: "), std::string::npos) << "the run is meant to be long";
  // Shows that j-steps do occur in this run, so the i-step at iteration 100 is not simply the only
  // kind taken.
  EXPECT_NE(out.find("(j-step on "), std::string::npos);
  EXPECT_NE(out.find("Iteration 100: (i-step)"), std::string::npos);
  // The two spaces matter: no step name stands after the colon, unlike in the line of iteration
  // 100.
  EXPECT_NE(out.find("Iteration 101:  "), std::string::npos);
  free_model(m, 0);
}

}  // namespace
