// The working-set machinery of the cutting-plane learners: one example's
// difference vector, pruning, the Gram matrix and the constraint cache.
#include <cmath>

#include "struct_test_support.h"
#include "svm_struct/constraint_cache.h"
#include "svm_struct/struct_learners.h"

namespace {

// Shared fixture for the tests of difference vectors, pruning and Gram matrices. It supplies
// parameters whose delta_ell is 2, and builds and releases constraint sets small enough that the
// expected results can be worked out by hand.
class WorkingSet : public SvmTest {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    struct_verbosity = 0;
    sparm = classifier_struct_parms(1.0);
    sparm.delta_ell = 2.0;
  }
  void TearDown() override {
    struct_verbosity = 0;
    SvmTest::TearDown();
  }
  // A working set of constraints with one-entry vectors at features 1, 2, ...
  constset make_constraints(int32_t count) {
    constset c{count, static_cast<doc**>(my_malloc(sizeof(doc*) * count)),
               static_cast<double*>(my_malloc(sizeof(double) * count))};
    for (int32_t j = 0; j < count; j++) {
      // Constraint 3, for example, gets {4: 4.0, 9: 0.5}. The first entry tells up to seven
      // constraints apart after pruning has moved them; the shared feature 9 gives every pair a
      // non-zero dot product, so the kernel comparisons are not trivial.
      c.lhs[j] = create_example(j, 0, 1, 1.0, make_vector({{j % 7 + 1, 1.0f + j}, {9, 0.5f}}));
      c.rhs[j] = 10.0 * j;
    }
    return c;
  }
  // Takes count as it stands after pruning or growing, so it must match the number of live
  // examples in lhs. The struct is not reset; the set, and any shallow copy of it, must not be
  // used afterwards.
  static void free_constraints(constset* c) {
    for (int32_t j = 0; j < c->count; j++) free_example(c->lhs[j], 1);
    my_free(c->lhs);
    my_free(c->rhs);
  }
  struct_learn_parm sparm;
};

TEST_F(WorkingSet, DifferenceVectorIsScaledAndStartsWithTheViolator) {
  // Two classes on F = 2; class 2 scores 1 on x, class 1 scores 0.
  sample s = make_sample({{1, {{1, 1.0f}, {2, 3.0f}}}, {2, {{1, 1.0f}}}});
  structmodel sm = model_with_weights({0, 0, 1, 0});
  sparm.class_count = 2;
  sparm.base_feature_count = 2;
  struct loss_type_case {
    int32_t loss_type;
    double scale;  // of the difference: loss / n or 1 / n
  };
  // Under either loss type class 2 wins. Margin rescaling (2) gives 1 + 2 = 3 against 0 for the
  // true class, slack rescaling (1) gives (1 - 0 + 1) * 2 = 4 against 0. With n = 2 the scale is 1
  // / 2 for type 2 and 2 / 2 for type 1.
  for (const loss_type_case& c : {loss_type_case{2, 0.5}, loss_type_case{1, 1.0}}) {
    sparm.loss_type = c.loss_type;
    svector* fydelta = nullptr;
    double lossval = 0, rt_viol = 0, rt_psi = 0;
    int32_t calls = 4;
    const label ybar = find_most_violated_constraint(&fydelta, &lossval, &s.examples[0], nullptr, 2,
                                                     &sm, &sparm, &rt_viol, &rt_psi, &calls);
    EXPECT_EQ(ybar.class_number, 2);
    EXPECT_EQ(calls, 5);
    // The reported loss is already divided by n: delta_ell 2 over 2 examples.
    EXPECT_EQ(lossval, 1.0);
    ASSERT_NE(fydelta, nullptr);
    // The violator's Psi comes first with a negative factor: class 2 shifts x by F = 2, so
    // features 1 and 2 land on 3 and 4. The true class follows with a positive factor, which makes
    // the list Psi(x, y) - Psi(x, ybar), scaled.
    EXPECT_EQ(entries_of(fydelta), (entry_list{{3, 1.0f}, {4, 3.0f}}));
    EXPECT_EQ(fydelta->factor, -c.scale);
    EXPECT_EQ(fydelta->kernel_group, 2);
    ASSERT_NE(fydelta->next, nullptr);
    EXPECT_EQ(entries_of(fydelta->next), (entry_list{{1, 1.0f}, {2, 3.0f}}));
    EXPECT_EQ(fydelta->next->factor, c.scale);
    EXPECT_EQ(fydelta->next->next, nullptr);
    free_svector(fydelta);
    free_label(ybar);
  }
  // A cached Psi(x, y) is copied in place of computing it.
  svector* cached = make_vector({{5, 7.0f}});
  svector* fydelta;
  double lossval, rt_viol = 0, rt_psi = 0;
  int32_t calls = 0;
  free_label(find_most_violated_constraint(&fydelta, &lossval, &s.examples[0], cached, 2, &sm,
                                           &sparm, &rt_viol, &rt_psi, &calls));
  EXPECT_EQ(entries_of(fydelta->next), (entry_list{{5, 7.0f}}));
  free_svector(fydelta);
  // The cached vector stays with the caller: the returned list holds its own copy, so both are
  // freed here.
  free_svector(cached);
  free_struct_model(sm);
  free_struct_sample(s);
}

TEST_F(WorkingSet, PruningDropsConstraintsInactiveForTheMinimumAndRenumbers) {
  constset c = make_constraints(5);
  // Constraint 1 is among those pruned, so the removal also meets a constraint that carries an
  // example_classes array.
  c.lhs[1]->example_classes = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * 3));
  double alpha[] = {0.5, 0, 0, 0.25, 0.125};
  int32_t alphahist[] = {-1, 0, 10, 60, 11};
  // At iteration 60 with a minimum of 50, constraint 2 (last active at 10) has been idle for
  // exactly 50 iterations and goes, while constraint 4 (at 11) has been idle for 49 and stays.
  // Constraint 0 stays because a history of -1 exempts it from the age test.
  remove_inactive_constraints(&c, alpha, 60, alphahist, 50);
  ASSERT_EQ(c.count, 3);
  const double kept_rhs[] = {0, 30, 40};
  const int32_t kept_hist[] = {-1, 60, 11};
  const double kept_alpha[] = {0.5, 0.25, 0.125};
  for (int32_t j = 0; j < 3; j++) {
    EXPECT_EQ(c.lhs[j]->doc_index, j);
    EXPECT_EQ(c.rhs[j], kept_rhs[j]);
    EXPECT_EQ(alphahist[j], kept_hist[j]);
    EXPECT_EQ(alpha[j], kept_alpha[j]);
  }
  // The former constraint 3 now sits at position 1, so vectors move together with rhs, alpha and
  // history.
  EXPECT_EQ(entries_of(c.lhs[1]->features).front(), (std::pair<int32_t, float>{4, 4.0f}));
  // Nothing old enough: nothing moves.
  remove_inactive_constraints(&c, alpha, 60, alphahist, 50);
  EXPECT_EQ(c.count, 3);
  free_constraints(&c);
}

TEST_F(WorkingSet, GramMatrixReusesFreedIndicesAndGrows) {
  kernel_parm kparm;
  learn_parm unused;
  set_learning_defaults(&unused, &kparm);
  kparm.kernel_type = POLY;
  kparm.poly_degree = 2;
  constset c = make_constraints(3);
  matrix* gram = init_kernel_matrix(&c, &kparm);
  // Three constraints plus room for 50 more.
  EXPECT_EQ(gram->row_count, 53);
  EXPECT_EQ(gram->column_count, 53);
  // Checks the matrix against the kernel computed directly. Rows are found through each
  // constraint's gram_index rather than its position, since pruning shifts positions but leaves
  // the indices alone. The lambda holds c by reference, so it follows every later change to that
  // set.
  auto expect_consistent = [&](matrix* g) {
    kernel_parm lookup = kparm;
    lookup.kernel_type = GRAM;
    lookup.gram_matrix = g;
    for (int32_t j = 0; j < c.count; j++) {
      for (int32_t k = 0; k < c.count; k++) {
        EXPECT_DOUBLE_EQ(kernel(&lookup, c.lhs[j], c.lhs[k]), kernel(&kparm, c.lhs[j], c.lhs[k]));
        const int32_t gj = c.lhs[j]->gram_index, gk = c.lhs[k]->gram_index;
        EXPECT_EQ(g->element[gj][gk], g->element[gk][gj]);
      }
    }
  };
  expect_consistent(gram);

  // Constraint 0 pruned: the next new constraint takes index 0.
  double alpha[] = {0, 1, 1, 0};
  int32_t alphahist[] = {0, 60, 60, 60};
  // Constraint 0 was last active 60 iterations ago and is dropped; the other two move to positions
  // 0 and 1 but keep Gram indices 1 and 2. That leaves index 0 free for the constraint added at
  // position 2.
  remove_inactive_constraints(&c, alpha, 60, alphahist, 50);
  c.count++;
  c.lhs = static_cast<doc**>(my_realloc(c.lhs, sizeof(doc*) * c.count));
  c.rhs = static_cast<double*>(my_realloc(c.rhs, sizeof(double) * c.count));
  c.lhs[2] = create_example(2, 0, 1, 1.0, make_vector({{3, -2.0f}}));
  c.rhs[2] = 0;
  // The update may have to enlarge the matrix, so the returned pointer replaces the old one.
  gram = update_kernel_matrix(gram, 2, &c, &kparm);
  EXPECT_EQ(c.lhs[2]->gram_index, 0);
  EXPECT_EQ(gram->column_count, 53);
  expect_consistent(gram);
  free_matrix(gram);
  free_constraints(&c);

  // From an empty set, one constraint at a time: the 51st grows the matrix.
  constset grown{0, nullptr, nullptr};
  gram = init_kernel_matrix(&grown, &kparm);
  EXPECT_EQ(gram->column_count, 50);
  for (int32_t j = 0; j < 51; j++) {
    grown.count++;
    grown.lhs = static_cast<doc**>(my_realloc(grown.lhs, sizeof(doc*) * grown.count));
    grown.rhs = static_cast<double*>(my_realloc(grown.rhs, sizeof(double) * grown.count));
    grown.lhs[j] = create_example(j, 0, 1, 1.0, make_vector({{j % 5 + 1, 1.0f}}));
    gram = update_kernel_matrix(gram, j, &grown, &kparm);
    EXPECT_EQ(grown.lhs[j]->gram_index, j);
  }
  EXPECT_EQ(gram->column_count, 100);
  // A shallow copy that points the lambda's captured set at the new constraints. Both structs now
  // share the same arrays, so just one of them is freed below.
  c = grown;
  expect_consistent(gram);
  free_matrix(gram);
  free_constraints(&grown);
}

// Adds a cache over two examples and a linear model whose margins are easy to compute. The cache
// is built from the sample and the weights, and is released before them.
class ConstraintCache : public WorkingSet {
 protected:
  void SetUp() override {
    WorkingSet::SetUp();
    s = make_sample({{1, {{1, 1.0f}}}, {2, {{2, 1.0f}}}});
    // Linear weights on four features: w = (1, 0, 0, 2).
    weights = model_with_weights({1, 0, 0, 2});
    cache = create_constraint_cache(s, &sparm, &weights);
  }
  void TearDown() override {
    free_constraint_cache(cache);
    free_struct_model(weights);
    free_struct_sample(s);
    WorkingSet::TearDown();
  }
  // Counts the initial empty entry too, so a fresh list has length 1.
  int32_t list_length(int32_t example) {
    int32_t length = 0;
    for (ccache_entry* e = cache->lists[example]; e != nullptr; e = e->next) length++;
    return length;
  }
  // A two-element list as find_most_violated_constraint returns it.
  static svector* difference(int32_t feature, double factor) {
    svector* v = make_vector({{feature, 1.0f}}, -factor);
    v->next = make_vector({{feature, 2.0f}}, factor);
    return v;
  }
  sample s;
  structmodel weights;
  ccache* cache;
};

TEST_F(ConstraintCache, StartsWithAnEmptyEntryPerExample) {
  ASSERT_EQ(cache->example_count, 2);
  for (int32_t i = 0; i < 2; i++) {
    EXPECT_EQ(list_length(i), 1);
    EXPECT_EQ(cache->lists[i]->rhs, 0.0);
    EXPECT_EQ(cache->lists[i]->violation, 0.0);
    EXPECT_EQ(entries_of(cache->lists[i]->psi_difference), entry_list{});
    EXPECT_EQ(cache->changed[i], 0);
  }
}

TEST_F(ConstraintCache, AddKeepsGainsAboveTheThresholdAndTrimsTheTail) {
  double rt_sum = 0;
  model* m = weights.svm_model;
  // Margin of difference(4, 0.5) is 0.5 * (2 - 1) * 2 = 1: violation 1.5 - 1.
  EXPECT_DOUBLE_EQ(
      add_constraint_to_constraint_cache(cache, m, 0, difference(4, 0.5), 1.5, 0.1, 2, &rt_sum),
      0.5);
  EXPECT_EQ(list_length(0), 2);
  EXPECT_EQ(cache->changed[0], 2);
  EXPECT_DOUBLE_EQ(cache->lists[0]->violation, 0.5);
  EXPECT_DOUBLE_EQ(cache->violation_gain[0], 0.5);
  // Linear kernels store the difference summed into one vector.
  EXPECT_EQ(cache->lists[0]->psi_difference->next, nullptr);
  EXPECT_EQ(entries_of(cache->lists[0]->psi_difference), (entry_list{{4, 0.5f}}));

  // A gain at the threshold is not kept; the return value is still reported.
  EXPECT_EQ(
      add_constraint_to_constraint_cache(cache, m, 0, difference(2, 1.0), 0.75, 0.25, 2, &rt_sum),
      0.25);
  EXPECT_EQ(list_length(0), 2);
  EXPECT_EQ(cache->violation_gain[0], 0.25);

  // Two more kept entries: the list stays at two, the oldest goes.
  add_constraint_to_constraint_cache(cache, m, 0, difference(2, 1.0), 1.0, 0.1, 1, &rt_sum);
  add_constraint_to_constraint_cache(cache, m, 0, difference(2, 1.0), 2.0, 0.1, 1, &rt_sum);
  EXPECT_EQ(list_length(0), 2);
  // Each of the three kept additions raised the counter by 2; the rejected one left it alone.
  EXPECT_EQ(cache->changed[0], 6);
  EXPECT_DOUBLE_EQ(cache->lists[0]->rhs, 2.0);
  EXPECT_DOUBLE_EQ(cache->lists[0]->next->rhs, 1.0);
  // A maximum below 2 counts as 2.
  add_constraint_to_constraint_cache(cache, m, 1, difference(1, 1.0), 5.0, 0.1, 1, &rt_sum);
  EXPECT_EQ(list_length(1), 2);
  add_constraint_to_constraint_cache(cache, m, 1, difference(1, 1.0), 7.0, 0.1, 5, &rt_sum);
  EXPECT_EQ(list_length(1), 3);
}

TEST_F(ConstraintCache, UpdateMovesTheMostViolatedToTheHead) {
  double rt_sum = 0;
  model* m = weights.svm_model;
  add_constraint_to_constraint_cache(cache, m, 0, difference(4, 0.5), 1.5, 0.1, 5, &rt_sum);
  add_constraint_to_constraint_cache(cache, m, 0, difference(1, 1.0), 3.0, 0.1, 5, &rt_sum);
  // Head: feature 1 (violation 2), then feature 4 (0.5), then the empty entry (0).
  ASSERT_EQ(list_length(0), 3);
  // Under w = (0, 0, 0, -4) feature 4's entry is most violated: 1.5 + 2.
  structmodel other = model_with_weights({0, 0, 0, -4});
  // Violations are recomputed as rhs less the margin under the new model. Feature 1 now has weight
  // 0, so its entry rises to 3.0, still below 3.5. The counter restarts with every update, so the
  // 4 left by the two additions becomes 1 for the moved head.
  update_constraint_cache_for_model(cache, other.svm_model);
  EXPECT_DOUBLE_EQ(cache->lists[0]->violation, 3.5);
  EXPECT_DOUBLE_EQ(cache->lists[0]->next->violation, 3.0);
  EXPECT_DOUBLE_EQ(cache->lists[0]->next->next->violation, 0.0);
  EXPECT_EQ(cache->changed[0], 1);
  EXPECT_EQ(cache->changed[1], 0);
  // Updating again changes nothing.
  update_constraint_cache_for_model(cache, other.svm_model);
  EXPECT_EQ(cache->changed[0], 0);
  EXPECT_DOUBLE_EQ(cache->lists[0]->violation, 3.5);
  // Equal violations under w = 0: the first entry stays at the head.
  structmodel zero = model_with_weights({0, 0, 0, 0});
  // Both entries now have rhs 1.5, and with zero weights that is also their violation. A later
  // entry must be strictly larger to displace the head.
  cache->lists[0]->next->rhs = cache->lists[0]->rhs;
  update_constraint_cache_for_model(cache, zero.svm_model);
  EXPECT_EQ(cache->changed[0], 0);
  EXPECT_EQ(cache->lists[0]->psi_difference->entries[0].feature_number, 4);
  free_struct_model(zero);
  free_struct_model(other);
}

TEST_F(ConstraintCache, JointConstraintOfTheHeadsAboveTheThreshold) {
  double rt_sum = 0;
  model* m = weights.svm_model;
  add_constraint_to_constraint_cache(cache, m, 0, difference(4, 0.5), 1.5, 0.1, 5, &rt_sum);
  add_constraint_to_constraint_cache(cache, m, 1, difference(2, 1.0), 0.2, 0.1, 5, &rt_sum);
  // Head violations: 0.5 and 0.2; with n = 2 the threshold compares 1.0 and 0.4.
  EXPECT_DOUBLE_EQ(compute_violation_of_constraint_in_cache(cache, 0), 0.7);
  EXPECT_DOUBLE_EQ(compute_violation_of_constraint_in_cache(cache, 0.5), 0.5);
  // The first head's 0.5 * 2 equals the threshold of 1.0 and is left out, so the comparison is
  // strict.
  EXPECT_DOUBLE_EQ(compute_violation_of_constraint_in_cache(cache, 1.0), 0.0);

  // Work space for the sum, indexed by feature number: slots 1 to 4 and an unused slot 0. It is
  // passed in without being initialised.
  double dense[5];
  svector* lhs;
  double rhs;
  EXPECT_DOUBLE_EQ(find_most_violated_joint_constraint_in_cache(cache, 0, dense, &lhs, &rhs), 0.7);
  // The right-hand sides of the selected heads add up, 1.5 + 0.2, just as their vectors do. The
  // caller owns lhs and frees it after each call.
  EXPECT_DOUBLE_EQ(rhs, 1.7);
  EXPECT_EQ(entries_of(lhs), (entry_list{{2, 1.0f}, {4, 0.5f}}));
  free_svector(lhs);
  EXPECT_DOUBLE_EQ(find_most_violated_joint_constraint_in_cache(cache, 0.5, dense, &lhs, &rhs),
                   0.5);
  EXPECT_DOUBLE_EQ(rhs, 1.5);
  EXPECT_EQ(entries_of(lhs), (entry_list{{4, 0.5f}}));
  free_svector(lhs);
  // Without a sum vector: deep copies of the selected heads, linked.
  EXPECT_DOUBLE_EQ(find_most_violated_joint_constraint_in_cache(cache, -1, nullptr, &lhs, &rhs),
                   0.7);
  ASSERT_NE(lhs, nullptr);
  ASSERT_NE(lhs->next, nullptr);
  EXPECT_EQ(lhs->next->next, nullptr);
  EXPECT_NE(lhs, cache->lists[1]->psi_difference);
  free_svector(lhs);
}

}  // namespace
