// The kernel cache: its size rule, least-recently-used eviction, symmetric
// reuse, shrinking, and the fall-back to direct kernel values.
#include <vector>

#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learn_parms.h"
#include "svm_test_support.h"

namespace {

class KernelCache : public SvmTest {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    learn_parm unused;
    set_learning_defaults(&unused, &kparm);
    kparm.kernel_type = RBF;
    kparm.rbf_gamma = 0.3;
    kparm.gram_matrix = nullptr;
  }
  void TearDown() override {
    for (doc* d : docs) free_example(d, 1);
    if (cache != nullptr) kernel_cache_cleanup(cache);
    SvmTest::TearDown();
  }

  // n examples of three features each, all distinct.
  void make_docs(int32_t n) {
    for (int32_t i = 0; i < n; i++) {
      const float a = static_cast<float>(i % 7) * 0.5f, b = static_cast<float>(i % 3) - 1.0f;
      docs.push_back(create_example(i, 0, 0, 1.0,
                                    make_vector({{1, 1.0f + a}, {2, b}, {3 + i % 5, 0.25f * i}})));
    }
  }
  float direct(int32_t a, int32_t b) {
    return static_cast<float>(kernel(&kparm, docs[a], docs[b]));
  }
  std::vector<float> cached_row(int32_t example) {
    const int32_t slot = cache->slot_of[example];
    const float* row = cache->rows + static_cast<size_t>(slot) * cache->active_count;
    return std::vector<float>(row, row + cache->active_count);
  }
  std::vector<int32_t> all_examples() {
    std::vector<int32_t> list;
    for (int32_t i = 0; i < static_cast<int32_t>(docs.size()); i++) list.push_back(i);
    list.push_back(-1);
    return list;
  }

  kernel_parm kparm;
  std::vector<doc*> docs;
  kernel_cache* cache = nullptr;
};

struct SizeCase {
  int32_t totdoc;
  int32_t mb;
  int32_t slot_count;
};

class KernelCacheSize : public KernelCache, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(KernelCacheSize, SlotsFromTheBudget) {
  const SizeCase c = GetParam();
  cache = kernel_cache_init(c.totdoc, c.mb);
  EXPECT_EQ(cache->capacity, (c.mb / 4) * (1 << 20));
  EXPECT_EQ(cache->slot_count, c.slot_count);
  EXPECT_EQ(cache->active_count, c.totdoc);
  EXPECT_EQ(cache->used_slots, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelCacheSize,
                         ::testing::Values(SizeCase{1000, 40, 1000},   // 10485 rows fit
                                           SizeCase{100000, 40, 104},  // 10 * 2^20 / 1e5
                                           SizeCase{100000, 43, 104},  // 3 MB idle
                                           SizeCase{1000, 3, 0},       // below 4 MB
                                           SizeCase{1000, 0, 0}, SizeCase{0, 40, 0}));  // none

// Without a slot every row is reported and values come from the kernel.
TEST_F(KernelCache, NoSlotsGiveDirectValues) {
  make_docs(5);
  cache = kernel_cache_init(5, 3);
  cache_kernel_row(cache, docs.data(), 2, &kparm);
  EXPECT_EQ(host_capture::errors(), "Error: Kernel cache full! => increase cache size\n");
  EXPECT_FALSE(kernel_cache_check(cache, 2));
  std::vector<int32_t> wanted = all_examples();
  std::vector<float> out(5, -1.0f);
  get_kernel_row(cache, docs.data(), 2, 5, wanted.data(), out.data(), &kparm);
  for (int32_t e = 0; e < 5; e++) EXPECT_EQ(out[e], direct(2, e)) << e;
}

// The smallest last_used goes first, the lowest slot among equals; a row used
// in the current iteration goes only when every row was used in it.
TEST_F(KernelCache, EvictsTheLeastRecentlyUsedRowLowestSlotFirst) {
  make_docs(6);
  cache = kernel_cache_init(6, 4);
  cache->slot_count = 3;  // a budget of three rows
  cache->clock = 1;
  for (int32_t e : {0, 1, 2}) cache_kernel_row(cache, docs.data(), e, &kparm);
  EXPECT_EQ((std::vector<int32_t>{cache->slot_of[0], cache->slot_of[1], cache->slot_of[2]}),
            (std::vector<int32_t>{0, 1, 2}));
  EXPECT_FALSE(kernel_cache_space_available(cache));

  cache->clock = 2;
  EXPECT_EQ(kernel_cache_touch(cache, 0), 1);
  EXPECT_EQ(kernel_cache_touch(cache, 4), 0);
  EXPECT_EQ(kernel_cache_touch(nullptr, 0), 0);
  cache_kernel_row(cache, docs.data(), 3, &kparm);  // 1 and 2 tie at 1: slot 1 goes
  EXPECT_EQ(cache->slot_of[1], -1);
  EXPECT_EQ(cache->slot_of[3], 1);
  EXPECT_EQ(cache->example_in_slot[1], 3);

  cache->clock = 3;
  for (int32_t e : {2, 3, 0}) kernel_cache_touch(cache, e);
  cache_kernel_row(cache, docs.data(), 4, &kparm);  // all used now: slot 0 goes
  EXPECT_EQ(cache->slot_of[0], -1);
  EXPECT_EQ(cache->slot_of[4], 0);
  EXPECT_EQ(cache->used_slots, 3);
  for (int32_t e : {2, 3, 4}) {
    std::vector<float> row = cached_row(e);
    for (int32_t k = 0; k < 6; k++) EXPECT_FLOAT_EQ(row[k], direct(e, k)) << e << "," << k;
  }

  kernel_cache_reset_lru(cache);
  for (int32_t s = 0; s < 3; s++) EXPECT_EQ(cache->last_used[s], 0) << s;
}

TEST_F(KernelCache, FreeLruWithNothingCachedReturnsZero) {
  cache = kernel_cache_init(4, 4);
  EXPECT_EQ(kernel_cache_free_lru(cache), 0);
  const int32_t slot = kernel_cache_malloc(cache);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(kernel_cache_malloc(cache), 1);
  kernel_cache_free(cache, slot);
  EXPECT_EQ(cache->used_slots, 1);
  EXPECT_EQ(kernel_cache_malloc(cache), 0);  // the lowest free slot again
}

// A row filled after others reuses their values by symmetry: the same floats
// for fewer kernel evaluations.
TEST_F(KernelCache, SymmetricReuseSavesKernelEvaluations) {
  const int32_t n = 40;
  make_docs(n);
  cache = kernel_cache_init(n, 4);
  int32_t before = kernel_cache_statistic;
  cache_kernel_row(cache, docs.data(), 5, &kparm);
  EXPECT_EQ(kernel_cache_statistic - before, n);

  std::vector<int32_t> rows = {7, 9, 11};
  before = kernel_cache_statistic;
  cache_multiple_kernel_rows(cache, docs.data(), rows.data(), 3, &kparm);
  EXPECT_EQ(kernel_cache_statistic - before, (n - 1) + (n - 2) + (n - 3));
  for (int32_t e : {5, 7, 9, 11}) {
    std::vector<float> row = cached_row(e);
    for (int32_t k = 0; k < n; k++) EXPECT_FLOAT_EQ(row[k], direct(e, k)) << e << "," << k;
  }
  // The reused entries are the very floats of the earlier rows.
  EXPECT_EQ(cached_row(11)[5], cached_row(5)[11]);
  EXPECT_EQ(cached_row(11)[9], cached_row(9)[11]);
  before = kernel_cache_statistic;
  cache_kernel_row(cache, docs.data(), 7, &kparm);  // already cached
  EXPECT_EQ(kernel_cache_statistic, before);
}

TEST_F(KernelCache, ReadingAnUncachedRowTouchesAndCachesNothing) {
  make_docs(8);
  cache = kernel_cache_init(8, 4);
  cache->clock = 5;
  std::vector<int32_t> wanted = {1, 4, 6, -1};
  std::vector<float> out(8, -1.0f);
  const int32_t before = kernel_cache_statistic;
  get_kernel_row(cache, docs.data(), 3, 8, wanted.data(), out.data(), &kparm);
  EXPECT_EQ(kernel_cache_statistic - before, 3);
  EXPECT_EQ(cache->used_slots, 0);
  EXPECT_FALSE(kernel_cache_check(cache, 3));
  EXPECT_EQ(out[4], direct(3, 4));
  EXPECT_EQ(out[0], -1.0f);  // only the wanted entries are written

  get_kernel_row(nullptr, docs.data(), 3, 8, wanted.data(), out.data(), &kparm);
  EXPECT_EQ(out[6], direct(3, 6));
}

TEST_F(KernelCache, ReadingACachedRowUsesItAndTouchesIt) {
  make_docs(8);
  cache = kernel_cache_init(8, 4);
  cache->clock = 1;
  cache_kernel_row(cache, docs.data(), 3, &kparm);
  cache->clock = 9;
  std::vector<int32_t> wanted = all_examples();
  std::vector<float> out(8);
  const int32_t before = kernel_cache_statistic;
  get_kernel_row(cache, docs.data(), 3, 8, wanted.data(), out.data(), &kparm);
  EXPECT_EQ(kernel_cache_statistic, before);
  EXPECT_EQ(cache->last_used[cache->slot_of[3]], 9);
  EXPECT_EQ(out, cached_row(3));
}

// Shrinking drops the columns of up to max_removed inactive examples, keeps
// every cached value of the rest, and makes room for more rows.
TEST_F(KernelCache, ShrinkingKeepsTheCachedValues) {
  const int32_t n = 10;
  make_docs(n);
  cache = kernel_cache_init(n, 4);
  cache->slot_count = 4;
  cache->capacity = 4 * n;  // room for exactly four full rows
  for (int32_t e : {0, 3, 8}) cache_kernel_row(cache, docs.data(), e, &kparm);

  std::vector<int32_t> keep_active(n, 1);
  for (int32_t e : {1, 3, 5, 6}) keep_active[e] = 0;
  kernel_cache_shrink(cache, n, 3, keep_active.data());  // 6 stays: max_removed

  const std::vector<int32_t> active = {0, 2, 4, 6, 7, 8, 9};
  ASSERT_EQ(cache->active_count, 7);
  for (int32_t k = 0; k < 7; k++) EXPECT_EQ(cache->active_to_example[k], active[k]);
  for (int32_t e : {1, 3, 5}) EXPECT_EQ(cache->example_to_active[e], -1) << e;
  EXPECT_EQ(cache->example_to_active[6], 3);
  EXPECT_EQ(cache->slot_count, 40 / 7);
  for (int32_t e : {0, 3, 8}) {
    ASSERT_TRUE(kernel_cache_check(cache, e));
    std::vector<float> row = cached_row(e);
    for (int32_t k = 0; k < 7; k++) {
      EXPECT_FLOAT_EQ(row[k], direct(e, active[k])) << e << "," << k;
    }
  }

  // Dropped columns are computed directly, also for a cached row.
  std::vector<int32_t> wanted = {1, 2, 5, -1};
  std::vector<float> out(n, -1.0f);
  const int32_t before = kernel_cache_statistic;
  get_kernel_row(cache, docs.data(), 8, n, wanted.data(), out.data(), &kparm);
  EXPECT_EQ(kernel_cache_statistic - before, 2);
  for (int32_t e : {1, 2, 5}) EXPECT_EQ(out[e], direct(8, e)) << e;

  // A new row after shrinking has the new length and the right values.
  cache_kernel_row(cache, docs.data(), 9, &kparm);
  std::vector<float> row = cached_row(9);
  for (int32_t k = 0; k < 7; k++) EXPECT_FLOAT_EQ(row[k], direct(9, active[k])) << k;
}

}  // namespace
