// The tracking allocator of the SVM layers.
#include <cstdint>
#include <cstring>

#include "svm_test_support.h"

namespace {

class Memory : public SvmTest {};

TEST_F(Memory, ZeroByteRequestsAllocateAndAreTracked) {
  void* block = my_malloc(0);
  ASSERT_NE(block, nullptr);
  *static_cast<char*>(block) = 'x';  // one usable byte
  EXPECT_EQ(svm_memory_live_blocks(), 1u);
  my_free(block);
  my_free(nullptr);
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

TEST_F(Memory, FailedRequestsAreFatal) {
  EXPECT_EQ(fatal_message([] { my_malloc(SIZE_MAX); }), "Out of memory!\n");
  auto* block = static_cast<char*>(my_malloc(4));
  // Copies 4 bytes, so the ending zero that EXPECT_STREQ needs is included.
  std::memcpy(block, "abc", 4);
  EXPECT_EQ(fatal_message([&] { my_realloc(block, SIZE_MAX - 8); }), "Out of memory!\n");
  EXPECT_STREQ(block, "abc");  // the old block stays valid and tracked
  EXPECT_EQ(svm_memory_live_blocks(), 1u);
  my_free(block);
}

TEST_F(Memory, ReallocKeepsContents) {
  // A null pointer makes my_realloc allocate; the later growth and shrinking must still leave one
  // tracked block.
  auto* values = static_cast<int*>(my_realloc(nullptr, sizeof(int) * 2));
  values[0] = 1;
  values[1] = 2;
  values = static_cast<int*>(my_realloc(values, sizeof(int) * 1000));
  EXPECT_EQ(values[1], 2);
  values = static_cast<int*>(my_realloc(values, sizeof(int)));
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(svm_memory_live_blocks(), 1u);
  my_free(values);
}

TEST_F(Memory, ReleaseAllFreesTrackedBlocksButNotKeptOnes) {
  // The pointers are dropped on purpose, since the release must find the blocks through its own
  // tracking. The first request is for 0 bytes and counts too.
  for (int i = 0; i < 10; i++) my_malloc(static_cast<size_t>(i) * 8);
  auto* kept = static_cast<double*>(my_malloc(sizeof(double) * 4));
  // A kept block leaves the live count and outlives the release, so from here its holder must free
  // it.
  svm_memory_keep(kept);
  kept = static_cast<double*>(my_realloc(kept, sizeof(double) * 64));  // stays kept
  EXPECT_EQ(svm_memory_live_blocks(), 10u);
  svm_memory_release_all();
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
  kept[63] = 1.0;  // still alive: AddressSanitizer would object otherwise
  my_free(kept);
  // Freeing a kept block must not be subtracted from the count, which it had already left.
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

TEST_F(Memory, RuntimeAndHelpers) {
  const double start = get_runtime();
  EXPECT_GE(start, 0.0);
  EXPECT_GE(get_runtime(), start);
  EXPECT_EQ(minl(-3, 2), -3);
  EXPECT_EQ(maxl(-3, 2), 2);
}

}  // namespace
