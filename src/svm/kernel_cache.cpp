// The kernel cache: a fixed block of single-precision kernel rows with
// least-recently-used eviction and column shrinking (see kernel_cache.h).
#include "svm/kernel_cache.h"

#include "host/host_io.h"
#include "svm/kernel.h"

namespace {

// Keeps computed kernel rows in one float block cut into equal slots, each row holding a column
// per active example. cache_kernel_row takes a slot, evicting the least recently used row if none
// is free, and fills it, copying from other cached rows where it can; get_kernel_row reads rows
// back and computes what is not cached. slot_of and example_in_slot mirror each other, as do the
// two active maps. Shrinking drops columns, which shortens the rows and makes space for more of
// them.
constexpr size_t megabyte = size_t{1} << 20;

int32_t* new_entries(int32_t count) {
  return static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(count)));
}

// Row width is active_count, so slot 3 starts at float 3000 with 1000 active examples. A row
// pointer does not survive kernel_cache_shrink, which changes the width.
float* row_of_slot(kernel_cache* cache, int32_t slot) {
  return cache->rows + static_cast<size_t>(slot) * static_cast<size_t>(cache->active_count);
}

}  // namespace

kernel_cache* kernel_cache_init(int32_t totdoc, int32_t mb) {
  auto* cache = static_cast<kernel_cache*>(my_malloc(sizeof(kernel_cache)));
  cache->slot_of = new_entries(totdoc);
  cache->occupied = new_entries(totdoc);
  cache->example_in_slot = new_entries(totdoc);
  cache->last_used = new_entries(totdoc);
  cache->active_to_example = new_entries(totdoc);
  cache->example_to_active = new_entries(totdoc);
  cache->rows = static_cast<float*>(my_malloc(static_cast<size_t>(mb) * megabyte));
  // Whole multiples of 4 MB only: the remainder of the block stays idle.
  cache->capacity = static_cast<int32_t>(static_cast<size_t>(mb / 4) * megabyte);
  // No examples: no rows (rather than a division by zero).
  cache->slot_count = totdoc > 0 ? cache->capacity / totdoc : 0;
  // The per-slot arrays have totdoc entries, so there can be no more slots than examples.
  if (cache->slot_count > totdoc) cache->slot_count = totdoc;
  if (verbosity >= 2) {
    host::print(" Cache-size in rows = %d\n", cache->slot_count);
    host::print(" Kernel evals so far: %d\n", kernel_cache_statistic);
  }
  cache->used_slots = 0;
  for (int32_t e = 0; e < totdoc; e++) {
    cache->slot_of[e] = -1;
    cache->last_used[e] = 0;
    cache->occupied[e] = 0;
    cache->example_in_slot[e] = -1;
    cache->active_to_example[e] = e;
    cache->example_to_active[e] = e;
  }
  cache->active_count = totdoc;
  cache->clock = 0;
  return cache;
}

void kernel_cache_cleanup(kernel_cache* cache) {
  my_free(cache->slot_of);
  my_free(cache->occupied);
  my_free(cache->example_in_slot);
  my_free(cache->last_used);
  my_free(cache->active_to_example);
  my_free(cache->example_to_active);
  my_free(cache->rows);
  my_free(cache);
}

// Moves the times down so that the newest becomes 0 while their order stays: 5, 9, 7 turn into -4,
// 0, -2. The clock itself is left alone.
void kernel_cache_reset_lru(kernel_cache* cache) {
  int32_t newest = 0;
  for (int32_t s = 0; s < cache->slot_count; s++) {
    if (cache->last_used[s] > newest) newest = cache->last_used[s];
  }
  for (int32_t s = 0; s < cache->slot_count; s++) cache->last_used[s] -= newest;
}

// Reserves the lowest free slot without tying it to an example. Until example_in_slot is set,
// kernel_cache_free_lru passes over it.
int32_t kernel_cache_malloc(kernel_cache* cache) {
  if (cache->used_slots >= cache->slot_count) return -1;
  for (int32_t s = 0; s < cache->slot_count; s++) {
    if (!cache->occupied[s]) {
      cache->occupied[s] = 1;
      cache->used_slots++;
      return s;
    }
  }
  return -1;
}

// Releases the slot only; slot_of and example_in_slot keep their values, unlike in
// kernel_cache_free_lru.
void kernel_cache_free(kernel_cache* cache, int32_t slot) {
  cache->occupied[slot] = 0;
  cache->used_slots--;
}

int32_t kernel_cache_free_lru(kernel_cache* cache) {
  // Starting one past the clock lets even a row used at the current time be evicted when nothing
  // older exists; among equal times the lowest slot goes.
  int32_t oldest_time = cache->clock + 1;
  int32_t oldest = -1;
  for (int32_t s = 0; s < cache->slot_count; s++) {
    if (cache->example_in_slot[s] != -1 && cache->last_used[s] < oldest_time) {
      oldest_time = cache->last_used[s];
      oldest = s;
    }
  }
  if (oldest < 0) return 0;
  cache->occupied[oldest] = 0;
  cache->used_slots--;
  // Must come before the next line, which erases the example number needed here.
  cache->slot_of[cache->example_in_slot[oldest]] = -1;
  cache->example_in_slot[oldest] = -1;
  return 1;
}

// The example must not have a row yet, or its old slot would stay occupied under the same number.
// The returned row holds leftover values until the caller fills it.
float* kernel_cache_clean_and_malloc(kernel_cache* cache, int32_t example) {
  int32_t slot = kernel_cache_malloc(cache);
  if (slot == -1 && kernel_cache_free_lru(cache)) slot = kernel_cache_malloc(cache);
  cache->slot_of[example] = slot;
  if (slot == -1) return nullptr;
  cache->example_in_slot[slot] = example;
  cache->last_used[slot] = cache->clock;
  return row_of_slot(cache, slot);
}

int32_t kernel_cache_touch(kernel_cache* cache, int32_t example) {
  if (cache != nullptr && cache->slot_of[example] >= 0) {
    cache->last_used[cache->slot_of[example]] = cache->clock;
    return 1;
  }
  return 0;
}

int32_t kernel_cache_check(kernel_cache* cache, int32_t example) {
  return cache->slot_of[example] >= 0;
}

int32_t kernel_cache_space_available(kernel_cache* cache) {
  return cache->used_slots < cache->slot_count;
}

void cache_kernel_row(kernel_cache* cache, doc** docs, int32_t example, kernel_parm* kernel_parm) {
  // Returns without refreshing last_used, so a cached row that must outlive coming evictions needs
  // kernel_cache_touch first.
  if (kernel_cache_check(cache, example)) return;
  float* row = kernel_cache_clean_and_malloc(cache, example);
  if (row == nullptr) {
    host::print_error("Error: Kernel cache full! => increase cache size\n");
    return;
  }
  // -1 when the example is inactive: other rows then have no column for it, and every entry is
  // computed.
  const int32_t column = cache->example_to_active[example];
  for (int32_t k = 0; k < cache->active_count; k++) {
    const int32_t other = cache->active_to_example[k];
    const int32_t other_slot = cache->slot_of[other];
    // The example already owns a slot at this point, but its row is still being filled, so its
    // diagonal entry has to be computed rather than copied.
    if (other_slot >= 0 && column != -1 && other != example) {
      row[k] = row_of_slot(cache, other_slot)[column];  // K is symmetric
    } else {
      row[k] = static_cast<float>(kernel(kernel_parm, docs[example], docs[other]));
    }
  }
}

void cache_multiple_kernel_rows(kernel_cache* cache, doc** docs, int32_t* examples, int32_t count,
                                kernel_parm* kernel_parm) {
  // Later rows can copy from earlier ones, but with too few slots they can also evict them.
  for (int32_t i = 0; i < count; i++) cache_kernel_row(cache, docs, examples[i], kernel_parm);
}

// keep_active is indexed by example, and 0 marks a column that may go; at most max_removed go,
// lowest active positions first. A removed example loses its column, not its own cached row.
void kernel_cache_shrink(kernel_cache* cache, int32_t totdoc, int32_t max_removed,
                         int32_t* keep_active) {
  if (verbosity >= 2) host::print(" Reorganizing cache...");
  int32_t* keep = new_entries(totdoc);
  for (int32_t e = 0; e < totdoc; e++) keep[e] = 1;
  int32_t removed = 0;
  for (int32_t k = 0; k < cache->active_count && removed < max_removed; k++) {
    const int32_t e = cache->active_to_example[k];
    if (keep_active[e] == 0) {
      keep[e] = 0;
      removed++;
    }
  }

  // Every slot, occupied or not: rows move to their new, shorter offsets.
  size_t to = 0;
  // Copying forward in place works because the write position never passes the read position:
  // dropping one of 4 columns moves slot 1 from offset 4 to 3. The old maps and active_count are
  // still needed here, so they change only afterwards.
  for (int32_t s = 0; s < cache->slot_count; s++) {
    const float* from = row_of_slot(cache, s);
    for (int32_t k = 0; k < cache->active_count; k++) {
      if (keep[cache->active_to_example[k]]) cache->rows[to++] = from[k];
    }
  }

  int32_t count = 0;
  // Renumbering in increasing example order matches the packed columns, because active_to_example
  // is kept in that same order from kernel_cache_init on.
  for (int32_t e = 0; e < totdoc; e++) {
    if (keep[e] && cache->example_to_active[e] != -1) {
      cache->active_to_example[count] = e;
      cache->example_to_active[e] = count;
      count++;
    } else {
      cache->example_to_active[e] = -1;
    }
  }
  cache->active_count = count;

  // With nothing active every row is empty, so all of them fit.
  int32_t slots = count > 0 ? cache->capacity / count : totdoc;
  if (slots > totdoc) slots = totdoc;
  cache->slot_count = slots;

  my_free(keep);
  if (verbosity >= 2) {
    host::print("done.\n");
    host::print(" Cache-size in rows = %d\n", cache->slot_count);
  }
}

// wanted ends at the first negative number. out is indexed by example, not by position in wanted,
// and its other entries stay untouched. A row that is not cached is computed without being stored,
// and cache may be null.
void get_kernel_row(kernel_cache* cache, doc** docs, int32_t example, int32_t /*totdoc*/,
                    int32_t* wanted, float* out, kernel_parm* kernel_parm) {
  if (cache != nullptr && cache->slot_of[example] >= 0) {
    const int32_t slot = cache->slot_of[example];
    cache->last_used[slot] = cache->clock;
    const float* row = row_of_slot(cache, slot);
    for (int32_t i = 0; wanted[i] >= 0; i++) {
      const int32_t e = wanted[i];
      // A column removed by shrinking is -1 even though the row is cached, so that single value is
      // computed afresh.
      const int32_t column = cache->example_to_active[e];
      out[e] = column >= 0 ? row[column]
                           : static_cast<float>(kernel(kernel_parm, docs[example], docs[e]));
    }
    return;
  }
  for (int32_t i = 0; wanted[i] >= 0; i++) {
    const int32_t e = wanted[i];
    out[e] = static_cast<float>(kernel(kernel_parm, docs[example], docs[e]));
  }
}
