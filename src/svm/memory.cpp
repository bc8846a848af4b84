// The allocator of the SVM layers. Every block carries a small header that links
// it into one list of the blocks alive in the current call, so that an entry
// point can free whatever a fatal error (an exception) left behind.
//
// Invariants: a tracked block's header is in the circular list headed by
// live_list and counted in live_count; a kept block's header links to itself.
#include <cstdint>
#include <cstdlib>

#include "host/host_io.h"
#include "svm/svm_common.h"

namespace {

struct alignas(std::max_align_t) block_header {
  block_header* prev;
  block_header* next;
};

block_header live_list = {&live_list, &live_list};
size_t live_count = 0;

// Largest request whose header-inclusive size malloc can be asked for.
constexpr size_t max_request = static_cast<size_t>(PTRDIFF_MAX) - sizeof(block_header);

[[noreturn]] void out_of_memory() {
  host::fatal("Out of memory!\n");
}

void link(block_header* header) {
  header->prev = &live_list;
  header->next = live_list.next;
  live_list.next->prev = header;
  live_list.next = header;
  ++live_count;
}

bool is_tracked(const block_header* header) {
  return header->next != header;
}

void unlink(block_header* header) {
  if (!is_tracked(header)) return;
  header->prev->next = header->next;
  header->next->prev = header->prev;
  header->prev = header->next = header;
  --live_count;
}

block_header* header_of(void* block) {
  return static_cast<block_header*>(block) - 1;
}

size_t gross_size(size_t size) {
  if (size == 0) size = 1;
  if (size > max_request) out_of_memory();
  return size + sizeof(block_header);
}

}  // namespace

void* my_malloc(size_t size) {
  auto* header = static_cast<block_header*>(std::malloc(gross_size(size)));
  if (header == nullptr) out_of_memory();
  link(header);
  return header + 1;
}

void* my_realloc(void* block, size_t size) {
  if (block == nullptr) return my_malloc(size);
  const size_t gross = gross_size(size);
  block_header* header = header_of(block);
  const bool tracked = is_tracked(header);
  unlink(header);
  auto* moved = static_cast<block_header*>(std::realloc(header, gross));
  if (moved == nullptr) {
    if (tracked) link(header);
    out_of_memory();
  }
  if (tracked) {
    link(moved);
  } else {
    moved->prev = moved->next = moved;
  }
  return moved + 1;
}

void my_free(void* block) {
  if (block == nullptr) return;
  block_header* header = header_of(block);
  unlink(header);
  std::free(header);
}

void svm_memory_release_all() {
  while (live_list.next != &live_list) {
    block_header* header = live_list.next;
    unlink(header);
    std::free(header);
  }
}

size_t svm_memory_live_blocks() {
  return live_count;
}

void svm_memory_keep(void* block) {
  if (block != nullptr) unlink(header_of(block));
}
