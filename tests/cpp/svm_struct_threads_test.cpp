// The structural learners stop at an interrupt at any point of a run, leave the
// next run as it would have been, and learn the same bits on any number of
// threads.
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numeric/c_rand.h"
#include "numeric/threads.h"
#include "thread_count_scope.h"
#include "struct_test_support.h"
#include "svm/qp_solver.h"
#include "svm_struct/parallel_searches.h"
#include "svm_struct/struct_learners.h"

namespace {

enum class learner { n_slack, joint, joint_warm, joint_cache };

struct learner_case {
  const char* name;
  learner kind;
  double delta_ell;
  double batch_size = 100.0;  // below 100: the cache's partial passes in random order
};

void PrintTo(const learner_case& c, std::ostream* out) {
  *out << c.name;
}

// Document-code-like examples: a few non-zero topics, three of them typical of
// the class.
std::vector<labelled> code_like_set(int32_t n, int32_t F, int32_t L, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<std::vector<int32_t>> typical(L);
  for (auto& topics : typical) {
    for (int t = 0; t < 3; t++) topics.push_back(1 + static_cast<int32_t>(generator() % F));
  }
  std::vector<labelled> examples;
  for (int32_t i = 0; i < n; i++) {
    const int32_t c = 1 + static_cast<int32_t>(generator() % L);
    std::vector<float> code(F + 1, 0.0f);
    for (int t = 0; t < 4; t++) code[1 + generator() % F] = 0.5f * uniform(generator);
    for (int32_t topic : typical[c - 1]) {
      if (uniform(generator) < 0.7f) code[topic] += 3 * uniform(generator);
    }
    entry_list entries;
    for (int32_t f = 1; f <= F; f++) {
      if (code[f] != 0) entries.emplace_back(f, code[f]);
    }
    examples.push_back({c, entries});
  }
  return examples;
}

// What a run hands over, to be compared bit for bit.
struct learned {
  std::vector<double> w;
  std::vector<double> alpha;
  std::vector<std::vector<int32_t>> example_classes;
  std::vector<int32_t> dual_slots;
  std::vector<entry_list> constraints;
  double b = 0;
  double primal_objective = 0;
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expect_same(const learned& a, const learned& b, const std::string& where) {
  EXPECT_TRUE(same_bits(a.w, b.w)) << where;
  EXPECT_TRUE(same_bits(a.alpha, b.alpha)) << where;
  EXPECT_EQ(a.example_classes, b.example_classes) << where;
  EXPECT_EQ(a.dual_slots, b.dual_slots) << where;
  EXPECT_EQ(a.constraints, b.constraints) << where;
  EXPECT_EQ(std::memcmp(&a.b, &b.b, sizeof a.b), 0) << where;
  EXPECT_EQ(std::memcmp(&a.primal_objective, &b.primal_objective, sizeof a.primal_objective), 0)
      << where;
}

class StructLearnerRuns : public SvmTest, public ::testing::WithParamInterface<learner_case> {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    struct_verbosity = 0;
  }
  void TearDown() override {
    host_capture::interrupt_after(-1);
    struct_verbosity = 0;
    SvmTest::TearDown();
  }

  // One run as the classifier step makes it, as if it were the first call of
  // the process; everything it allocated is released again.
  // struct_verbosity 3 prints every search, so the 1-slack learner takes its
  // serial path, with the difference vectors built as lists.
  learned train(const learner_case& c, int32_t verbosity = 0) {
    reset_qp_solver_settings();
    c_srand(5);  // partial passes draw their example order
    sample s = make_sample(code_like_set(c.kind == learner::n_slack ? 300 : 600, 12, 6, 3));
    struct_learn_parm sparm = classifier_struct_parms(0);
    sparm.delta_ell = c.delta_ell;
    sparm.batch_size = c.batch_size;
    learn_parm lparm;
    kernel_parm kparm;
    classifier_learn_parms(&lparm, &kparm);
    structmodel sm{};
    const int32_t verbosity_before = struct_verbosity;
    if (verbosity > 0) struct_verbosity = verbosity;
    if (c.kind == learner::n_slack) {
      sparm.C = 1.0;
      svm_learn_struct(s, &sparm, &lparm, &kparm, &sm, 0);
    } else {
      sparm.C = 1.0 * s.n;
      if (c.kind == learner::joint_warm) {
        std::vector<double> start(12 * 6 + 1);
        for (size_t i = 1; i < start.size(); i++)
          start[i] = 0.05 * static_cast<double>(i % 7) - 0.1;
        svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &sm, 2, start.data(), 12 * 6);
      } else {
        svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &sm, c.kind == learner::joint ? 2 : 4);
      }
    }
    struct_verbosity = verbosity_before;
    learned result;
    const model* m = sm.svm_model;
    result.w.assign(sm.w, sm.w + m->max_feature_index + 1);
    result.b = m->b;
    result.primal_objective = sm.primal_objective;
    for (int32_t j = 1; j < m->sv_count; j++) {
      const doc* sv = m->support_vectors[j];
      result.alpha.push_back(m->alpha[j]);
      result.dual_slots.push_back(sv->dual_slot);
      result.constraints.push_back(entries_of(sv->features));
      if (sv->example_classes != nullptr) {
        result.example_classes.emplace_back(sv->example_classes, sv->example_classes + s.n);
      }
    }
    free_struct_model(sm);
    free_struct_sample(s);
    return result;
  }
};

TEST_P(StructLearnerRuns, AnInterruptEndsTheRunAtAnyPointAndTheNextRunIsUnaffected) {
  const learner_case& c = GetParam();
  const learned reference = train(c);
  for (int after : {0, 2, 9, 40}) {
    verbosity = 1;
    struct_verbosity = 1;
    host_capture::clear();
    host_capture::interrupt_after(after);
    EXPECT_THROW(train(c), host::Interrupted) << after;
    host_capture::interrupt_after(-1);
    verbosity = 0;
    struct_verbosity = 0;
    if (after == 2) {
      // Past the set-up and the first iteration's start the next check lies in
      // the loop over the examples, before the iteration's first solve.
      const std::string& text = host_capture::console();
      const size_t iteration = text.rfind("Iter ");
      ASSERT_NE(iteration, std::string::npos);
      EXPECT_EQ(text.find("Optimizing", iteration), std::string::npos) << text.substr(iteration);
    }
    // The allocator takes back what the stopped run left, as an entry point does.
    svm_memory_release_all();
    expect_same(reference, train(c), "after a stop at check " + std::to_string(after));
  }
  // On several threads only the calling thread polls; the others leave at
  // their next item.
  Threads scope(4);
  for (int after : {0, 3, 25}) {
    host_capture::interrupt_after(after);
    EXPECT_THROW(train(c), host::Interrupted) << after << " on 4 threads";
    host_capture::interrupt_after(-1);
    svm_memory_release_all();
    expect_same(reference, train(c), "after a stop on 4 threads at check " + std::to_string(after));
  }
}

TEST_P(StructLearnerRuns, EveryThreadCountLearnsTheSameBitsAsTheSerialPath) {
  const learner_case& c = GetParam();
  const learned reference = train(c, 3);
  for (int threads : {1, 2, 4, 7}) {
    Threads scope(threads);
    expect_same(reference, train(c), std::to_string(threads) + " threads");
  }
}

INSTANTIATE_TEST_SUITE_P(Learners, StructLearnerRuns,
                         ::testing::Values(learner_case{"NSlack", learner::n_slack, 1.0},
                                           learner_case{"Joint", learner::joint, 1.0},
                                           learner_case{"JointLoss360", learner::joint, 360.0},
                                           learner_case{"JointWarm", learner::joint_warm, 1.0},
                                           learner_case{"JointCache", learner::joint_cache, 1.0},
                                           learner_case{"JointCacheHalfBatch", learner::joint_cache,
                                                        1.0, 50.0}),
                         [](const ::testing::TestParamInfo<learner_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Psi(x, c) built and classified as the generic path does it.
double score_through_psi(pattern x, int32_t c, structmodel* sm, struct_learn_parm* sparm) {
  doc probe = *x.doc;
  probe.features = psi(x, label{c, sparm->class_count, nullptr}, sm, sparm);
  const double score = classify_example(sm->svm_model, &probe);
  free_svector(probe.features);
  return score;
}

class LinearScores : public SvmTest, public ::testing::WithParamInterface<int32_t> {};

// The searches and prediction score a linear model straight from w; every
// score and every chosen class must be what Psi and classify_example give,
// including weights that cancel to signed zeros, a vector factor other than 1,
// a threshold b, and features the model does not cover.
TEST_P(LinearScores, EqualClassifyingPsiBitForBit) {
  const int32_t loss_type = GetParam();
  // Between them the class counts take every register path of the scores (16,
  // 8, 4, 2 and 1 at a time) and of the largest value's search; 23 classes
  // meet a NaN weight too, which must not replace the first class.
  for (const int32_t k : {1, 5, 11, 20, 23}) {
    const int32_t F = 7;
    std::mt19937 generator(31);
    std::uniform_int_distribution<int> small(-3, 3);
    std::vector<double> w(static_cast<size_t>(k * F));
    for (double& v : w) v = small(generator) == 0 ? -0.0 : small(generator) * 0.37;
    if (k == 23) w[3] = std::numeric_limits<double>::quiet_NaN();
    structmodel sm = model_with_weights(w);
    sm.svm_model->max_feature_index = k * F - 3;  // the last class misses features 5..7
    struct_learn_parm sparm = classifier_struct_parms(1.0);
    sparm.loss_type = loss_type;
    sparm.class_count = k;
    sparm.base_feature_count = F;
    sparm.delta_ell = 0.75;

    std::vector<labelled> set;
    for (int32_t i = 0; i < 40; i++) {
      entry_list entries;
      for (int32_t f = 1; f <= F; f++) {
        if (small(generator) > 0)
          entries.emplace_back(f, 0.5f * static_cast<float>(small(generator)));
      }
      set.push_back({1 + i % k, entries});
    }
    sample s = make_sample(set);
    for (int32_t i = 0; i < s.n; i++)
      s.examples[i].x.doc->features->factor = i % 3 == 0 ? 1.0 : 0.3;

    for (double b : {0.0, 0.125}) {
      sm.svm_model->b = b;
      std::vector<int32_t> classes(s.n);
      std::vector<double> losses(s.n);
      {
        Threads scope(3);
        search_team::run(3, [&](search_team& team) {
          const packed_examples packed(s);
          most_violated_classes(team, packed, nullptr, s.n, &sm, &sparm, classes.data(),
                                losses.data());
        });
      }
      for (int32_t i = 0; i < s.n; i++) {
        const example& e = s.examples[i];
        std::vector<double> expected(k + 1);
        for (int32_t c = 1; c <= k; c++) expected[c] = score_through_psi(e.x, c, &sm, &sparm);
        int32_t best_class = 0;
        double best = 0;
        for (int32_t c = 1; c <= k; c++) {
          const double l = loss(e.y, label{c, k, nullptr}, &sparm);
          const double v =
              loss_type == 1 ? (1 - expected[e.y.class_number] + expected[c]) * l : expected[c] + l;
          if (c == 1 || v > best) {
            best = v;
            best_class = c;
          }
        }
        const label searched =
            loss_type == 1 ? find_most_violated_constraint_slackrescaling(e.x, e.y, &sm, &sparm)
                           : find_most_violated_constraint_marginrescaling(e.x, e.y, &sm, &sparm);
        EXPECT_EQ(searched.class_number, best_class) << i;
        EXPECT_EQ(classes[i], best_class) << i;
        label predicted = classify_struct_example(e.x, &sm, &sparm);
        for (int32_t c = 1; c <= k; c++) {
          EXPECT_EQ(std::memcmp(&predicted.scores[c], &expected[c], sizeof(double)), 0)
              << "b " << b << ", example " << i << ", class " << c << ": " << predicted.scores[c]
              << " vs " << expected[c];
        }
        free_label(predicted);
      }
    }
    free_struct_model(sm);
    free_struct_sample(s);
  }
}

INSTANTIATE_TEST_SUITE_P(LossTypes, LinearScores, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param == 1 ? std::string("SlackRescaling")
                                                  : std::string("MarginRescaling");
                         });

}  // namespace
