// Sparse-vector algebra, list sums and copies of the SVM core.
#include <cmath>
#include <algorithm>
#include <functional>
#include <map>

#include "numeric/c_rand.h"
#include "svm/sparse_vector.h"
#include "svm_test_support.h"

namespace {

// Checks the sparse-vector functions against small hand-computed results and, for list sums,
// against a dense reference. Vectors are built from entry lists, passed through an operation, and
// read back as entries for exact comparison. Many vectors form linked lists in which an element's
// factor scales its weights, so the tests also watch whether a result folds the factor in, keeps
// it or resets it. Results are freed by the test that asked for them, and the order and kind of
// free calls follow who owns the entries.
class SparseVector : public SvmTest {};

// The two vectors share just feature 3, with weights 2 and -2: adding cancels it, subtracting
// gives 4.
const entry_list a_entries = {{1, 1.0f}, {3, 2.0f}, {7, -1.5f}};
const entry_list b_entries = {{2, 4.0f}, {3, -2.0f}, {9, 0.5f}};

// The factor is listed separately because shift_s keeps the 3.0 of its input while the other
// operations return 1.0.
struct algebra_case {
  const char* name;
  std::function<svector*(svector*, svector*)> operation;
  entry_list expected;
  double expected_factor;
};

TEST_F(SparseVector, AlgebraTable) {
  // In the 0.6 threshold case feature 3 gives 2 - 0.75 * 2 = 0.5 and is dropped, while feature 9
  // stays at 0.375 because it occurs in b alone. With 3.9, feature 3 gives 2 + 2 = 4 and survives.
  const std::vector<algebra_case> cases = {
      {"add_ss(a, a) doubles",
       [](svector* a, svector*) { return add_ss(a, a); },
       {{1, 2.0f}, {3, 4.0f}, {7, -3.0f}},
       1.0},
      {"sub_ss(a, a) is empty", [](svector* a, svector*) { return sub_ss(a, a); }, {}, 1.0},
      {"add_ss(a, b): common feature 3 cancels and is dropped",
       [](svector* a, svector* b) { return add_ss(a, b); },
       {{1, 1.0f}, {2, 4.0f}, {7, -1.5f}, {9, 0.5f}},
       1.0},
      {"multadd with fb = 0 keeps b-only features with weight 0",
       [](svector* a, svector* b) { return multadd_ss(a, b, 2.0, 0.0); },
       {{1, 2.0f}, {2, 0.0f}, {3, 4.0f}, {7, -3.0f}, {9, 0.0f}},
       1.0},
      {"threshold tests only common features",
       [](svector* a, svector* b) { return multadd_ss_r(a, b, 1.0, 0.75, 0.6); },
       {{1, 1.0f}, {2, 3.0f}, {7, -1.5f}, {9, 0.375f}},
       1.0},
      {"sub_ss_r keeps a common feature above the threshold",
       [](svector* a, svector* b) { return sub_ss_r(a, b, 3.9); },
       {{1, 1.0f}, {2, -4.0f}, {3, 4.0f}, {7, -1.5f}, {9, -0.5f}},
       1.0},
      {"smult_s(a, 0) is empty", [](svector* a, svector*) { return smult_s(a, 0.0); }, {}, 1.0},
      {"smult_s(a, -2)",
       [](svector* a, svector*) { return smult_s(a, -2.0); },
       {{1, -2.0f}, {3, -4.0f}, {7, 3.0f}},
       1.0},
      {"shift_s(a, 0) keeps the factor",
       [](svector* a, svector*) { return shift_s(a, 0); },
       {{1, 1.0f}, {3, 2.0f}, {7, -1.5f}},
       3.0},
      {"shift_s(a, 10)",
       [](svector* a, svector*) { return shift_s(a, 10); },
       {{11, 1.0f}, {13, 2.0f}, {17, -1.5f}},
       3.0},
  };
  for (const algebra_case& c : cases) {
    // Factors 3 and 5 must not leak into the weights: a + a gives 2.0 for feature 1, not 6.0.
    svector* a = make_vector(a_entries, 3.0);
    svector* b = make_vector(b_entries, 5.0);
    a->next = make_vector({{100, 1.0f}});  // other list elements are ignored
    svector* result = c.operation(a, b);
    EXPECT_EQ(entries_of(result), c.expected) << c.name;
    EXPECT_EQ(result->factor, c.expected_factor) << c.name;
    EXPECT_EQ(result->squared_norm, -1.0) << c.name;
    EXPECT_EQ(result->next, nullptr) << c.name;
    free_svector(result);
    free_svector(a);
    free_svector(b);
  }
}

TEST_F(SparseVector, InnerProductsUseSinglePrecisionProducts) {
  svector* a = make_vector({{1, 0.1f}, {4, 3.0f}, {6, 1.0f}});
  svector* b = make_vector({{1, 0.3f}, {2, 9.0f}, {6, 2.0f}});
  svector* empty = make_vector({});
  // Only features 1 and 6 are common. Each product is rounded to float before it is widened and
  // summed in double; multiplying in double would change the low bits and fail the exact
  // comparison.
  const double expected = static_cast<double>(0.1f * 0.3f) + static_cast<double>(1.0f * 2.0f);
  EXPECT_EQ(sprod_ss(a, b), expected);
  EXPECT_EQ(sprod_ss(b, a), expected);
  EXPECT_EQ(sprod_ss(a, empty), 0.0);
  EXPECT_EQ(sprod_ss(empty, empty), 0.0);

  // The dense array is indexed by feature number and holds its own index, so the product is 0.1 *
  // 1 + 3 * 4 + 1 * 6.
  double dense[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_DOUBLE_EQ(sprod_ns(dense, a), 0.1f * 1 + 3.0 * 4 + 1.0 * 6);
  // Adds twice the sparse weights: entry 4 becomes 4 + 2 * 3 = 10.
  add_vector_ns(dense, a, 2.0);
  EXPECT_DOUBLE_EQ(dense[4], 10.0);
  mult_vector_ns(dense, a, 0.5);
  EXPECT_DOUBLE_EQ(dense[4], 15.0);  // (3 * 0.5) * 10
  // Feature 5 is not in the sparse vector, so scaling leaves its dense entry alone instead of
  // zeroing it.
  EXPECT_DOUBLE_EQ(dense[5], 5.0);

  free_svector(a);
  free_svector(b);
  free_svector(empty);
}

TEST_F(SparseVector, EmptyVectorCopiesAllocateOnlyTheTerminator) {
  svector* empty = make_vector({});
  svector* copy = copy_svector(empty);
  EXPECT_TRUE(entries_of(copy).empty());
  // Feature number 0 marks the end of the entries, which is why real features start at 1.
  EXPECT_EQ(copy->entries[0].feature_number, 0);
  free_svector(copy);
  free_svector(empty);
  EXPECT_EQ(copy_svector(nullptr), nullptr);
  EXPECT_EQ(copy_svector_shallow(nullptr), nullptr);
}

TEST_F(SparseVector, CopiesKeepListOrderGroupsAndStrings) {
  // The array needs the closing entry with feature 0, because create_svector is given no length.
  word words[] = {{2, 1.5f}, {0, 0}};
  char text[] = "note";
  svector* list = create_svector(words, text, 2.0);
  text[0] = 'X';  // the string was copied
  list->kernel_group = 4;
  list->next = make_vector({{5, 1.0f}}, -1.0);

  svector* deep = copy_svector(list);
  EXPECT_STREQ(deep->user_string, "note");
  // A deep copy has its own entries, so it can be freed independently of the original.
  EXPECT_NE(deep->entries, list->entries);
  EXPECT_EQ(deep->kernel_group, 4);
  EXPECT_EQ(deep->factor, 2.0);
  ASSERT_NE(deep->next, nullptr);
  EXPECT_EQ(entries_of(deep->next), (entry_list{{5, 1.0f}}));
  EXPECT_EQ(deep->next->factor, -1.0);

  svector* shallow = copy_svector_shallow(list);
  // A shallow copy has new list nodes but points at the same entries and string.
  EXPECT_EQ(shallow->entries, list->entries);
  EXPECT_EQ(shallow->user_string, list->user_string);
  EXPECT_EQ(shallow->kernel_group, 4);
  EXPECT_EQ(shallow->next->entries, list->next->entries);

  // Must be the shallow variant, since the entries and the string still belong to list; freeing
  // them here would make the last call free them twice.
  free_svector_shallow(shallow);
  free_svector(deep);
  free_svector(list);
}

TEST_F(SparseVector, DenseToSparseDropsValuesInsideTheThreshold) {
  double dense[] = {99, 0.5, 0, -0.2, 3, 0};
  // 5 is the highest feature number, so the array needs six elements. -0.2 lies within 0.25 of
  // zero and is dropped. The factor 2.0 is stored beside the weights, not multiplied into them.
  svector* v = create_svector_n_r(dense, 5, "s", 2.0, 0.25);
  EXPECT_EQ(entries_of(v), (entry_list{{1, 0.5f}, {4, 3.0f}}));  // entry 0 never read
  EXPECT_STREQ(v->user_string, "s");
  EXPECT_EQ(v->factor, 2.0);
  // Without a threshold -0.2 stays, but exact zeros are still left out.
  svector* all = create_svector_n(dense, 5, nullptr, 1.0);
  EXPECT_EQ(entries_of(all), (entry_list{{1, 0.5f}, {3, -0.2f}, {4, 3.0f}}));
  svector* none = create_svector_n(dense, 0, nullptr, 1.0);
  EXPECT_TRUE(entries_of(none).empty());
  free_svector(v);
  free_svector(all);
  free_svector(none);
}

using list_sum = svector* (*)(svector*, double);
// The names label failures, and the random test also compares against "pairwise" to pick its
// special case, so renaming that entry changes what is checked.
const std::vector<std::pair<const char*, list_sum>> list_sums = {
    {"pairwise", add_list_ss_r}, {"sort", add_list_sort_ss_r}, {"dense", add_list_ns_r}};

TEST_F(SparseVector, ListSumsOfNullAndOneElementLists) {
  for (const auto& [name, sum] : list_sums) {
    // A null list yields an allocated empty vector that must be freed, unlike copy_svector, which
    // returns null for null.
    svector* from_null = sum(nullptr, 0);
    EXPECT_TRUE(entries_of(from_null).empty()) << name;
    EXPECT_EQ(from_null->factor, 1.0) << name;
    svector* one = make_vector({{2, 1.5f}, {5, -1.0f}}, 2.0);
    // The factor is folded into the weights, 1.5 * 2 = 3, and the result's own factor goes back to
    // 1.
    svector* doubled = sum(one, 0);
    EXPECT_EQ(entries_of(doubled), (entry_list{{2, 3.0f}, {5, -2.0f}})) << name;
    EXPECT_EQ(doubled->factor, 1.0) << name;
    free_svector(from_null);
    free_svector(doubled);
    free_svector(one);
  }
}

// The three strategies agree with each other and with a dense reference.
TEST_F(SparseVector, ListSumsAgreeOnRandomLists) {
  c_srand(7);
  for (int trial = 0; trial < 50; trial++) {
    const int elements = 1 + c_rand() % 5;
    const double threshold = trial % 3 == 0 ? 0.3 : 0.0;
    svector* list = nullptr;
    std::map<int32_t, double> reference;
    for (int e = 0; e < elements; e++) {
      entry_list entries;
      for (int32_t f = 1; f <= 30; f++) {
        // Weights are multiples of one half and factors are small integers, so the sums are exact
        // in float. That allows an exact comparison although the strategies may add in different
        // orders. Zero weights and zero factors can occur too.
        if (c_rand() % 4 == 0) entries.emplace_back(f, static_cast<float>(c_rand() % 9 - 4) / 2);
      }
      const double factor = static_cast<double>(c_rand() % 5 - 2);
      svector* v = make_vector(entries, factor);
      // Prepending reverses the order of creation, which does not matter for a sum.
      v->next = list;
      list = v;
      for (const auto& [f, w] : entries) reference[f] += static_cast<float>(w * factor);
    }
    entry_list expected;
    for (const auto& [f, w] : reference) {
      // Both comparisons are strict, so with a threshold of 0 a feature whose contributions cancel
      // is dropped.
      if (w > threshold || w < -threshold) expected.emplace_back(f, static_cast<float>(w));
    }
    for (const auto& [name, sum] : list_sums) {
      const bool pairwise = std::string(name) == "pairwise";
      // Pairwise merging thresholds every partial sum, so it only agrees at 0;
      // there it keeps the zero weights of features that met no partner.
      if (pairwise && threshold > 0) continue;
      svector* result = sum(list, threshold);
      entry_list got;
      for (const auto& entry : entries_of(result)) {
        if (!pairwise || entry.second != 0) got.push_back(entry);
      }
      EXPECT_EQ(got, expected) << name << " trial " << trial;
      free_svector(result);
    }
    free_svector(list);
  }
}

TEST_F(SparseVector, DualListSumsLeaveTheListsApart) {
  svector* a = make_vector({{1, 1.0f}});
  a->next = make_vector({{2, 1.0f}}, 2.0);
  svector* b = make_vector({{1, 1.0f}, {3, 1.0f}}, -1.0);
  // Feature 1 cancels as 1 - 1, feature 2 gives 1 * 2, and feature 3 gives 1 * -1.
  for (auto sum : {add_dual_list_ss_r, add_dual_list_sort_ss_r, add_dual_list_ns_r}) {
    svector* result = sum(a, b, 0);
    EXPECT_EQ(entries_of(result), (entry_list{{2, 2.0f}, {3, -1.0f}}));
    // a must still end after its second element. If b stayed linked behind it, the two frees below
    // would release b twice.
    EXPECT_EQ(a->next->next, nullptr);
    free_svector(result);
  }
  free_svector(a);
  free_svector(b);
}

TEST_F(SparseVector, ListPlumbing) {
  svector* list = make_vector({{1, 1.0f}}, 2.0);
  // The appended vector now belongs to the list and is released with it at the end.
  append_svector_list(list, make_vector({{2, 1.0f}}, 3.0));
  mult_svector_list(list, 2.0);
  EXPECT_EQ(list->factor, 4.0);
  EXPECT_EQ(list->next->factor, 6.0);
  double dense[4] = {0, 0, 0, 0};
  // Each weight is scaled by its element's factor and by 0.5: 1 * 4 * 0.5 = 2 and 1 * 6 * 0.5 = 3.
  add_list_n_ns(dense, list, 0.5);
  EXPECT_EQ(dense[1], 2.0);
  EXPECT_EQ(dense[2], 3.0);
  setfactor_svector_list(list, -1.0);
  EXPECT_EQ(list->next->factor, -1.0);
  free_svector(list);
}

TEST_F(SparseVector, FeatvecEq) {
  struct eq_case {
    entry_list a, b;
    int32_t expected;
  };
  // A feature missing on one side counts as weight 0, so 0.5 against nothing differs. An empty
  // vector equals whatever it is compared with, so this is not a strict equality. NaN differs even
  // from itself.
  const std::vector<eq_case> cases = {
      {{{1, 1.0f}, {3, 2.0f}}, {{1, 1.0f}, {3, 2.0f}}, 1},
      {{{1, 1.0f}, {2, 0.0f}, {3, 2.0f}}, {{1, 1.0f}, {3, 2.0f}}, 1},  // extra zero weight
      {{{1, 1.0f}, {2, 0.5f}, {3, 2.0f}}, {{1, 1.0f}, {3, 2.0f}}, 0},
      {{{1, 1.0f}}, {{1, 1.5f}}, 0},
      {{{1, 1.0f}}, {{1, 1.0f}, {5, 9.0f}}, 1},  // stops at the first terminator
      {{{1, NAN}}, {{1, NAN}}, 0},
      {{}, {{4, 1.0f}}, 1},
  };
  for (const eq_case& c : cases) {
    svector* a = make_vector(c.a);
    svector* b = make_vector(c.b);
    EXPECT_EQ(featvec_eq(a, b), c.expected);
    free_svector(a);
    free_svector(b);
  }
}

TEST_F(SparseVector, ExamplesOwnTheirListsWhenReleasedDeeply) {
  doc* example = create_example(4, 2, 3, 1.5, make_vector({{1, 1.0f}}));
  EXPECT_EQ(example->gram_index, 4);
  EXPECT_EQ(example->dual_slot, 0);
  EXPECT_EQ(example->example_classes, nullptr);
  // Handed over to the example; the deep free that follows is the only release in this test.
  example->example_classes = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * 3));
  free_example(example, 1);

  svector* features = make_vector({{1, 1.0f}});
  // With 0 as second argument the caller keeps the feature vector and has to free it.
  free_example(create_example(0, 0, 0, 1.0, features), 0);
  EXPECT_EQ(entries_of(features), (entry_list{{1, 1.0f}}));  // still alive
  free_svector(features);
  free_example(nullptr, 1);
}

TEST_F(SparseVector, RandomOrderIsAPermutation) {
  int32_t* none = random_order(0);
  my_free(none);
  c_srand(3);
  int32_t* order = random_order(50);
  std::vector<int32_t> values(order, order + 50);
  my_free(order);
  // After sorting, a permutation of 0 to 49 has each value at its own index; a duplicate or
  // missing value would break the match.
  std::sort(values.begin(), values.end());
  for (int32_t i = 0; i < 50; i++) EXPECT_EQ(values[static_cast<size_t>(i)], i);
}

TEST_F(SparseVector, PercentProgressPrintsAtEveryStep) {
  int32_t progress = 0;
  std::string printed_at;
  for (int32_t i = 0; i < 100; i++) {
    const size_t before = host_capture::console().size();
    // The call increments progress, so the value that triggered a print has to be saved first.
    const int32_t p = progress;
    print_percent_progress(&progress, 100, 10, ".");
    if (host_capture::console().size() != before) printed_at += std::to_string(p) + " ";
    EXPECT_EQ(progress, p + 1);
  }
  // Nothing is printed at 0, and the loop ends before 100, which leaves nine dots.
  EXPECT_EQ(printed_at, "10 20 30 40 50 60 70 80 90 ");
  EXPECT_EQ(host_capture::console(), ".........");
  progress = 5;
  print_percent_progress(&progress, 0, 10, "!");  // no steps, still counts
  EXPECT_EQ(progress, 6);
}

}  // namespace
