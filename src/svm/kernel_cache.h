// The kernel cache of the decomposition optimiser: rows of kernel values
// between one example and every active example, in single precision, kept in
// one fixed block with least-recently-used eviction. Shrinking drops the columns
// of examples that left the active set so that more rows fit. Every user also
// accepts a null cache and then evaluates kernels directly.
//
// Invariants: slot_of[e] = s >= 0 exactly when example_in_slot[s] = e and
// occupied[s] = 1; used_slots counts the occupied slots; slot_count <= totdoc;
// column k of a cached row holds K(its example, active_to_example[k]).
#ifndef CORVANE_SVM_KERNEL_CACHE_H
#define CORVANE_SVM_KERNEL_CACHE_H

#include "svm/svm_common.h"

struct kernel_cache {
  int32_t* slot_of;            // per example: slot of its row, -1 if not cached
  float* rows;                 // row of slot s: active_count floats from s * active_count
  int32_t* example_in_slot;    // per slot: example of its row, -1 if none
  int32_t* active_to_example;  // per active position (row column): example
  int32_t* example_to_active;  // per example: active position, -1 once shrunk away
  int32_t* last_used;          // per slot: clock of the last use
  int32_t* occupied;           // per slot: 1 if in use
  int32_t used_slots;
  int32_t slot_count;  // rows that fit
  int32_t clock;       // time of the least-recently-used rule
  int32_t active_count;
  int32_t capacity;  // of rows, in floats
};

// A cache for totdoc examples in mb megabytes; release with kernel_cache_cleanup.
kernel_cache* kernel_cache_init(int32_t totdoc, int32_t mb);
void kernel_cache_cleanup(kernel_cache* cache);
// Makes every recorded use older than clock 1: subtracts the largest last_used
// (at least 0) from each slot's.
void kernel_cache_reset_lru(kernel_cache* cache);
// The lowest free slot, marked occupied, or -1 when all are in use.
int32_t kernel_cache_malloc(kernel_cache* cache);
void kernel_cache_free(kernel_cache* cache, int32_t slot);
// Evicts the row with the smallest last_used (lowest slot on ties); 0 if none.
int32_t kernel_cache_free_lru(kernel_cache* cache);
// A slot for the example's row, evicting if needed: its first float, or null.
float* kernel_cache_clean_and_malloc(kernel_cache* cache, int32_t example);
// Marks the example's row as used now (null cache allowed); 1 if it is cached.
int32_t kernel_cache_touch(kernel_cache* cache, int32_t example);
int32_t kernel_cache_check(kernel_cache* cache, int32_t example);
int32_t kernel_cache_space_available(kernel_cache* cache);

// Makes sure the example's row is cached, reusing symmetric values of other
// cached rows; with no slot to be had, reports on the error stream and leaves it.
void cache_kernel_row(kernel_cache* cache, doc** docs, int32_t example, kernel_parm* kernel_parm);
void cache_multiple_kernel_rows(kernel_cache* cache, doc** docs, int32_t* examples, int32_t count,
                                kernel_parm* kernel_parm);
// Drops the columns of up to max_removed active examples with keep_active[e] = 0.
// Must leave at least one example active.
void kernel_cache_shrink(kernel_cache* cache, int32_t totdoc, int32_t max_removed,
                         int32_t* keep_active);
// out[e] = K(example, e) for every e of `wanted` (ended by a negative entry),
// from the cached row when there is one; caches nothing. totdoc is unused.
void get_kernel_row(kernel_cache* cache, doc** docs, int32_t example, int32_t totdoc,
                    int32_t* wanted, float* out, kernel_parm* kernel_parm);

#endif
