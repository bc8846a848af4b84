#include "numeric/release_pages.h"

#include <algorithm>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "numeric/threads.h"

void release_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  const long page_size = sysconf(_SC_PAGESIZE);
  if (block == nullptr || page_size <= 0) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
  // Only whole pages inside the block: a page it shares with its neighbours stays.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  if (end <= first) return;
  // Pieces of 64 MiB: enough for the threads to share, each worth a thread.
  const std::uintptr_t piece = std::uintptr_t{1} << 26;
  const std::uintptr_t count = (end - first + piece - 1) / piece;
  if (count < 2) return;
  const int threads = threads_for_work(static_cast<std::int64_t>((end - first) / 8));
  parallel::run(static_cast<int>(count), threads, 1, [&](const parallel::Worker&, int i) {
    const std::uintptr_t from = first + static_cast<std::uintptr_t>(i) * piece;
    const std::uintptr_t to = std::min(end, from + piece);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  });
#else
  (void)block;
  (void)bytes;
#endif
}
