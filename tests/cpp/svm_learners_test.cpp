// The classification, regression and ranking learners: leave-one-out against
// retraining by brute force, transduction's labelling, the constraints of
// ranking, the regression tube, and the estimates that have nothing to count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learners.h"
#include "svm/model_files.h"
#include "svm_problems.h"
#include "svm_test_support.h"

namespace {

using svm_problems::example_set;
using svm_problems::generator;

class Learners : public SvmTest {
 protected:
  // The threshold is switched on so that the trained model may have a non-zero b.
  learn_parm classification_parm(double cost) {
    learn_parm learn = svm_problems::make_learn_parm(cost, 1e-5);
    learn.use_threshold = 1;
    return learn;
  }
};

// Two overlapping clouds in the plane; labels +1 / -1 alternate.
void add_clouds(example_set& set, std::vector<double>& classes, int32_t n, uint32_t seed) {
  generator random(seed);
  for (int32_t i = 0; i < n; i++) {
    const double y = i % 2 == 0 ? 1.0 : -1.0;
    // If uniform() runs from 0 to 1, feature 1 runs from -0.2 to 1.4 for y = +1 and from -1.4 to
    // 0.2 for y = -1, so the classes mix only between -0.2 and 0.2. Feature 2 is drawn without y
    // and tells nothing about the class.
    set.add({{1, static_cast<float>(y * 0.6 + random.uniform() * 1.6 - 0.8)},
             {2, static_cast<float>(random.uniform() * 2 - 1)}});
    classes.push_back(y);
  }
}

TEST_F(Learners, LeaveOneOutMatchesRetrainingWithoutEachExample) {
  for (int32_t kernel_type : {LINEAR, RBF}) {
    example_set set;
    std::vector<double> classes;
    add_clouds(set, classes, 16, 21);
    kernel_parm kernel = svm_problems::make_kernel(kernel_type, 1.0);

    int32_t errors = 0, positive_errors = 0, negative_errors = 0, positives = 0;
    for (int32_t held = 0; held < 16; held++) {
      std::vector<doc*> rest;
      std::vector<double> rest_classes;
      for (int32_t i = 0; i < 16; i++) {
        if (i == held) continue;
        // The shortened list borrows the set's examples, so each temporary model has to be freed
        // without its support vectors.
        rest.push_back(set.docs[i]);
        rest_classes.push_back(classes[i]);
      }
      learn_parm learn = classification_parm(1.0);
      model* m = svm_problems::new_model();
      svm_learn_classification(rest.data(), rest_classes.data(), 15, 2, &learn, &kernel, nullptr, m,
                               nullptr);
      // A score of exactly 0 gives a product of 0 and counts as a mistake.
      const bool wrong = classify_example(m, set.docs[held]) * classes[held] <= 0;
      free_model(m, 0);
      positives += classes[held] > 0;
      if (wrong) {
        errors++;
        (classes[held] > 0 ? positive_errors : negative_errors)++;
      }
    }

    learn_parm learn = classification_parm(1.0);
    learn.leave_one_out = 1;
    learn.loo_rho = 1e6;  // only exact shortcuts: non-support vectors and training errors
    model* m = svm_problems::new_model();
    verbosity = 1;
    svm_learn_classification(set.data(), classes.data(), 16, 2, &learn, &kernel, nullptr, m,
                             nullptr);
    verbosity = 0;
    EXPECT_NEAR(m->loo_error, errors * 100.0 / 16, 1e-9) << kernel_type;
    // Recall is the share of positives still found when held out. Of the 8 positives here, 2
    // missed ones would give (1 - 2/8) * 100 = 75.
    EXPECT_NEAR(m->loo_recall, (1.0 - static_cast<double>(positive_errors) / positives) * 100,
                1e-9);
    // Precision divides the positives found by everything predicted positive. With 8 positives, 2
    // of them missed and 1 negative taken for a positive, it is 6 * 100 / 7, about 85.7.
    EXPECT_NEAR(
        m->loo_precision,
        (positives - positive_errors) * 100.0 / (positives - positive_errors + negative_errors),
        1e-9);
    EXPECT_NE(host_capture::console().find("Actual leave-one-outs computed:  "), std::string::npos);
    free_model(m, 0);
    // Without this the RBF pass could find the message that the linear pass printed.
    host_capture::clear();
  }
}

// With only negative examples, recall has no positives to divide by, and precision has nothing to
// divide by while nothing is predicted positive. The estimates must then hold -1 rather than the
// result of 0 / 0.
TEST_F(Learners, EstimatesWithoutPositivesStayUnset) {
  example_set set;
  std::vector<double> classes;
  generator random(4);
  for (int32_t i = 0; i < 5; i++) {
    set.add({{1, static_cast<float>(random.uniform())}});
    classes.push_back(-1.0);
  }
  learn_parm learn = classification_parm(1.0);
  learn.leave_one_out = 1;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  model* m = svm_problems::new_model();
  verbosity = 1;
  svm_learn_classification(set.data(), classes.data(), 5, 1, &learn, &kernel, nullptr, m, nullptr);
  EXPECT_EQ(m->xa_recall, -1.0);
  EXPECT_EQ(m->xa_precision, -1.0);
  EXPECT_EQ(m->loo_recall, -1.0);
  EXPECT_EQ(m->loo_precision, -1.0);
  EXPECT_EQ(m->loo_error, 0.0);
  EXPECT_EQ(host_capture::console().find("nan"), std::string::npos);
  free_model(m, 0);
}

// Regression: flagged examples kept their alphas (and the equality broke)
// when the step after the flagging solved a sub-problem instead of removing them.
TEST_F(Learners, DroppedInconsistentExamplesLeaveTheModel) {
  example_set set;
  std::vector<double> classes;
  add_clouds(set, classes, 30, 5);
  // Two points deep inside the other class.
  set.add({{1, 2.5f}, {2, 0.0f}});
  // The clouds took indices 0 to 29, so the two mislabelled points are 30 and 31; the check on
  // doc_index below relies on that order.
  classes.push_back(-1.0);
  set.add({{1, -2.5f}, {2, 0.1f}});
  classes.push_back(1.0);
  learn_parm learn = classification_parm(1.0);
  learn.drop_inconsistent = 1;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  model* m = svm_problems::new_model();
  verbosity = 1;
  svm_learn_classification(set.data(), classes.data(), set.size(), 2, &learn, &kernel, nullptr, m,
                           nullptr);
  EXPECT_NE(host_capture::console().find(" inconsistent examples)\n"), std::string::npos);
  double equality = 0;
  // Slot 0 of the support vector arrays is a placeholder, so the walk starts at 1.
  for (int32_t k = 1; k < m->sv_count; k++) {
    const int32_t example = m->support_vectors[k]->doc_index;
    EXPECT_LT(example, 30) << "a mislabelled point is still a support vector";
    // The model stores alpha times label, so a plain sum gives the left side of the equality
    // constraint, which must be 0 when a threshold is used.
    equality += m->alpha[k];
  }
  EXPECT_NEAR(equality, 0.0, 1e-9);
  free_model(m, 0);
}

// A negative positive_fraction asks the learner to take the fraction from the labelled examples.
// The classified text is the console line with the resulting split of the 20 unlabelled examples.
struct transduction_case {
  const char* name;
  int32_t labelled;
  double positive_fraction;
  const char* classified;
};

class Transduction : public Learners, public ::testing::WithParamInterface<transduction_case> {};

TEST_P(Transduction, LabelsTheRequestedFractionOfUnlabelledExamples) {
  const transduction_case& c = GetParam();
  example_set set;
  std::vector<double> classes;
  add_clouds(set, classes, c.labelled + 20, 8);
  // The first `labelled` keep their labels, three in four of them positive.
  for (int32_t i = 0; i < c.labelled; i++) classes[i] = i % 4 == 3 ? -1.0 : 1.0;
  // Class 0 marks an example as unlabelled. The features still come from the alternating clouds,
  // whatever label was overwritten.
  for (int32_t i = c.labelled; i < c.labelled + 20; i++) classes[i] = 0;
  learn_parm learn = classification_parm(1.0);
  learn.positive_fraction = c.positive_fraction;
  learn.unlabeled_bound = 0.25;  // few cycles of raising the unlabelled bounds
  learn.kt_epsilon = 1e-3;
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  model* m = svm_problems::new_model();
  verbosity = 1;
  svm_learn_classification(set.data(), classes.data(), set.size(), 2, &learn, &kernel, nullptr, m,
                           nullptr);
  EXPECT_NE(host_capture::console().find(c.classified), std::string::npos)
      << host_capture::console();
  EXPECT_EQ(host_capture::console().find("nan"), std::string::npos);
  EXPECT_EQ(learn.shrink_after, 99999999);
  free_model(m, 0);
}

// A fraction of 0.25 gives 5 positives out of 20. Eight labelled examples with negatives at 3 and
// 7 give 6/8, so 15 positives. No labelled examples give 0 positives, and the zero count must not
// show up as nan.
INSTANTIATE_TEST_SUITE_P(
    Fractions, Transduction,
    ::testing::Values(transduction_case{"Requested", 8, 0.25,
                                        "Classifying unlabeled data as 5 POS / 15 NEG.\n"},
                      transduction_case{"FromLabelled", 8, -1.0,
                                        "Classifying unlabeled data as 15 POS / 5 NEG.\n"},
                      transduction_case{"NothingLabelled", 0, -1.0,
                                        "Classifying unlabeled data as 0 POS / 20 NEG.\n"}),
    [](const ::testing::TestParamInfo<transduction_case>& info) { return info.param.name; });

TEST_F(Learners, RankingPairsWithinQueriesAndOrdersThem) {
  example_set set;
  std::vector<double> targets;
  // Query 1: three examples; query 2: four, two of them tied.
  const double query_one[] = {3, 1, 2};
  const double query_two[] = {1, 4, 4, 2};
  for (int32_t i = 0; i < 3; i++) {
    set.add({{1, static_cast<float>(query_one[i])}, {2, 0.5f}}, 0, 1.0, 1);
    targets.push_back(query_one[i]);
  }
  for (int32_t i = 0; i < 4; i++) {
    // The offset 0.1 * i keeps the two tied examples apart: feature 1 becomes 1.0, 4.1, 4.2 and
    // 2.3, still in the order of the targets.
    set.add({{1, static_cast<float>(query_two[i]) + 0.1f * i}, {2, -0.5f}}, 0, 1.0, 2);
    targets.push_back(query_two[i]);
  }
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  learn_parm learn = svm_problems::make_learn_parm(10.0, 1e-4);
  model* m = svm_problems::new_model();
  kernel_cache* cache = nullptr;
  svm_learn_ranking(set.data(), targets.data(), 7, 2, &learn, &kernel, &cache, m);
  // Only pairs from one query with different targets become constraints: 3 from query 1, and 6
  // less the tied pair from query 2, which makes 8.
  EXPECT_NE(host_capture::console().find("Constructing 8 rank constraints...done.\n"),
            std::string::npos);
  EXPECT_EQ(m->doc_count, 7);
  // A threshold shifts both scores of a pair alike and cancels in their difference, so ranking has
  // no use for b.
  EXPECT_EQ(m->b, 0.0);
  EXPECT_GT(m->sv_count, 1);
  // Higher targets score higher within each query.
  auto score = [&](int32_t i) { return classify_example(m, set.docs[i]); };
  EXPECT_GT(score(0), score(2));
  EXPECT_GT(score(2), score(1));
  // Query 2 starts at document 3, hence the + 3. Its two tied examples are not compared, as no
  // constraint orders them.
  EXPECT_GT(score(1 + 3), score(3 + 3));
  EXPECT_GT(score(3 + 3), score(0 + 3));
  free_model(m, 0);

  learn_parm shared = svm_problems::make_learn_parm(10.0, 1e-4);
  shared.shared_slack = 1;
  model* other = svm_problems::new_model();
  EXPECT_EQ(fatal_message([&] {
              svm_learn_ranking(set.data(), targets.data(), 7, 2, &shared, &kernel, &cache, other);
            }),
            "Error: Missing shared slacks definitions in some of the examples.");
  svm_memory_release_all();
  // The release above may have freed what these pointers refer to, so they are dropped before the
  // set is destroyed.
  set.docs.clear();
}

TEST_F(Learners, RegressionFitsTheTubeAndReplacesTheCache) {
  example_set set;
  std::vector<double> values;
  generator random(12);
  for (int32_t i = 0; i < 30; i++) {
    const double x1 = random.uniform() * 2 - 1;
    const double x2 = random.uniform() * 2 - 1;
    set.add({{1, static_cast<float>(x1)}, {2, static_cast<float>(x2)}});
    // The targets are a linear function of the features, so a linear model can keep every example
    // inside the tube.
    values.push_back(2 * x1 - x2 + 0.3);
  }
  kernel_parm kernel = svm_problems::make_kernel(LINEAR);
  learn_parm learn = svm_problems::make_learn_parm(100.0, 1e-4);
  learn.tube_epsilon = 0.1;
  learn.use_threshold = 1;
  // Sized for 30 rows; regression needs two variables per example, so the learner swaps this cache
  // for a larger one through the pointer it is given.
  kernel_cache* cache = kernel_cache_init(30, 4);
  verbosity = 1;
  model* m = svm_problems::new_model();
  svm_learn_regression(set.data(), values.data(), 30, 2, &learn, &kernel, &cache, m);
  EXPECT_NE(host_capture::console().find(
                "WARNING: Using a kernel cache for linear case will slow optimization down!\n"),
            std::string::npos);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->slot_count, 60);  // the new cache holds the 2n variables
  for (int32_t i = 0; i < 30; i++) {
    EXPECT_LE(std::fabs(classify_example(m, set.docs[i]) - values[i]), 0.1 + 1e-3) << i;
  }
  for (int32_t k = 1; k < m->sv_count; k++) {
    bool is_callers = false;
    // Compares addresses: the model must refer to the caller's documents and not to any the
    // learner made for its 2n variables.
    for (doc* d : set.docs) is_callers = is_callers || d == m->support_vectors[k];
    EXPECT_TRUE(is_callers) << k;
  }
  free_model(m, 0);
  kernel_cache_cleanup(cache);  // the replaced cache is already gone: no block left
}

}  // namespace
