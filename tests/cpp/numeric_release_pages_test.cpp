// Giving a block's pages back must not touch a byte outside it: the pages at its
// ends are shared with whatever the allocator put beside it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>
#if defined(__linux__)
#include <unistd.h>
#endif

#include "numeric/release_pages.h"
#include "thread_count_scope.h"

TEST(ReleasePages, ClearsWholePagesInsideTheBlockAndNothingBeside) {
  Threads scope(4);
  const std::size_t total = std::size_t{300} << 20;
  std::vector<unsigned char> memory(total, 0xAB);
  // An unaligned block well inside the allocation, more than two pieces long.
  const std::size_t offset = 12345, bytes = (std::size_t{200} << 20) + 777;
  release_pages(memory.data() + offset, bytes);
  for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(memory[i], 0xAB) << "before, byte " << i;
  for (std::size_t i = offset + bytes; i < total; ++i)
    ASSERT_EQ(memory[i], 0xAB) << "after, byte " << i;
#if defined(__linux__)
  // Inside, the bytes of the two partial pages keep their values; the rest are zeros.
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory.data() + offset);
  const std::size_t head = static_cast<std::size_t>((page - start % page) % page);
  const std::size_t tail = static_cast<std::size_t>((start + bytes) % page);
  for (std::size_t i = 0; i < head; ++i) ASSERT_EQ(memory[offset + i], 0xAB) << "head " << i;
  for (std::size_t i = 0; i < tail; ++i)
    ASSERT_EQ(memory[offset + bytes - 1 - i], 0xAB) << "tail " << i;
  for (std::size_t i = offset + head; i < offset + bytes - tail; i += 4093)
    ASSERT_EQ(memory[i], 0) << "inside, byte " << i;
#endif
}
