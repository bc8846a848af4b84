// The constraint cache of the 1-slack learner (algorithm type 4). The loops over
// examples poll for interrupts every kInterruptStride examples.
#include "svm_struct/constraint_cache.h"

#include <algorithm>

#include "host/host_io.h"
#include "svm/dense_matrix.h"
#include "svm/kernel.h"
#include "svm/sparse_vector.h"
#include "svm_struct/parallel_searches.h"
#include "svm_struct/struct_learners.h"

namespace {

// Wraps the vector in a temporary document on the stack, because classify_example takes a
// document. The vector stays the caller's.
double margin_of(model* model, svector* vector) {
  doc probe{};
  probe.gram_index = -1;
  probe.features = vector;
  return classify_example(model, &probe);
}

// Example i's violations under `model`, most violated entry to the head.
void update_example(ccache* cache, model* model, int32_t i) {
  // The list is singly linked, so the predecessor of the best entry is remembered to unlink it
  // without a second walk.
  ccache_entry* best = nullptr;
  ccache_entry* before_best = nullptr;
  ccache_entry* previous = nullptr;
  for (ccache_entry* entry = cache->lists[i]; entry != nullptr; entry = entry->next) {
    entry->violation = entry->rhs - margin_of(model, entry->psi_difference);
    // The strict comparison keeps the earliest entry on ties, so equal violations do not reorder
    // the list.
    if (best == nullptr || entry->violation > best->violation) {
      best = entry;
      before_best = previous;
    }
    previous = entry;
  }
  // Also clears the +2 marks left by entries added since the previous update.
  cache->changed[i] = 0;
  // A null predecessor means the best entry is already the head. Otherwise it moves to the front
  // and the rest keep their order: violations 0.1, 0.4, 0.2 become 0.4, 0.1, 0.2.
  if (before_best != nullptr) {
    before_best->next = best->next;
    best->next = cache->lists[i];
    cache->lists[i] = best;
    cache->changed[i] = 1;
  }
}

void free_entry(ccache_entry* entry) {
  free_svector(entry->psi_difference);
  my_free(entry);
}

}  // namespace

ccache* create_constraint_cache(sample sample, struct_learn_parm* sparm, structmodel* sm) {
  const int32_t n = sample.n;
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  auto* cache = static_cast<ccache*>(my_malloc(sizeof(ccache)));
  cache->example_count = n;
  // Borrowed, not owned: free_constraint_cache leaves the model alone, and it must outlive the
  // cache because size_psi is read through it later.
  cache->struct_model = sm;
  cache->lists = static_cast<ccache_entry**>(my_malloc(sizeof(ccache_entry*) * count));
  cache->violation_gain = static_cast<double*>(my_malloc(sizeof(double) * count));
  cache->changed = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * count));
  for (int32_t i = 0; i < n; i++) {
    auto* entry = static_cast<ccache_entry*>(my_malloc(sizeof(ccache_entry)));
    // This empty starting entry guarantees that each list has a head, which the functions below
    // dereference without a null test.
    entry->psi_difference = create_svector_n(nullptr, 0, nullptr, 1.0);
    // Divided by n so that sums over the examples are averages.
    entry->rhs = loss(sample.examples[i].y, sample.examples[i].y, sparm) / n;
    entry->violation = 0;
    entry->next = nullptr;
    cache->lists[i] = entry;
    cache->violation_gain[i] = 0;
    cache->changed[i] = 0;
  }
  return cache;
}

void free_constraint_cache(ccache* cache) {
  for (int32_t i = 0; i < cache->example_count; i++) {
    for (ccache_entry* entry = cache->lists[i]; entry != nullptr;) {
      // The link is read before the entry that holds it is freed.
      ccache_entry* next = entry->next;
      free_entry(entry);
      entry = next;
    }
  }
  my_free(cache->lists);
  my_free(cache->violation_gain);
  my_free(cache->changed);
  my_free(cache);
}

void update_constraint_cache_for_model(ccache* cache, model* model) {
  update_constraint_cache_for_model(cache, model, nullptr);
}

void update_constraint_cache_for_model(ccache* cache, model* model, search_team* team) {
  // Progress output needs the examples in sequence, so verbosity above 2 forces the serial loop,
  // as does any model without explicit linear weights.
  if (team != nullptr && model->kernel_parm.kernel_type == LINEAR &&
      model->linear_weights != nullptr && struct_verbosity <= 2) {
    team->for_each(cache->example_count, 64, [&](const parallel::Worker& worker, int i) {
      // Workers poll through their own handle, while the serial loop below asks the host directly.
      if ((i + 1) % kInterruptStride == 0) worker.check();
      update_example(cache, model, i);
    });
    return;
  }
  int32_t progress = 0;
  for (int32_t i = 0; i < cache->example_count; i++) {
    if ((i + 1) % kInterruptStride == 0) host::check_interrupt();
    if (struct_verbosity > 2) print_percent_progress(&progress, cache->example_count, 10, "+");
    update_example(cache, model, i);
  }
}

double add_constraint_to_constraint_cache(ccache* cache, model* model, int32_t example,
                                          svector* fydelta, double rhs, double gain_threshold,
                                          int32_t maximum_entries, double* rt_cachesum) {
  ccache_entry* head = cache->lists[example];
  const double violation = rhs - margin_of(model, fydelta);
  // The head's violation dates from the last update, so the comparison holds only if that update
  // used this same model.
  const double gain = violation - head->violation;
  cache->violation_gain[example] = gain;
  // Measured against zero when the head is not violated: with a head at -0.2 and a new violation
  // of 0.1, the gain is 0.3 but the returned value is 0.1.
  const double truncated_gain = violation - std::max(head->violation, 0.0);
  // The negated test also turns away a NaN gain. The vector was taken over, so it is freed on this
  // path too.
  if (!(gain > gain_threshold)) {
    free_svector(fydelta);
    return truncated_gain;
  }
  if (model->kernel_parm.kernel_type == LINEAR) {
    const double start = struct_verbosity >= 2 ? get_runtime() : 0;
    // Sums the vector list into one vector and drops negligible entries, which makes later margins
    // cheaper; the original is freed only after the sum exists.
    svector* compact = add_list_ss_r(fydelta, 1e-14);
    free_svector(fydelta);
    fydelta = compact;
    if (struct_verbosity >= 2) *rt_cachesum += std::max(get_runtime() - start, 0.0);
  }
  auto* entry = static_cast<ccache_entry*>(my_malloc(sizeof(ccache_entry)));
  *entry = ccache_entry{fydelta, rhs, violation, head};
  cache->lists[example] = entry;
  // Adding 2 leaves the lowest bit intact, so a head moved by the update (1) followed by one
  // addition reads 3.
  cache->changed[example] += 2;
  int32_t count = 1;
  ccache_entry* last = entry;
  ccache_entry* before_last = nullptr;
  for (; last->next != nullptr; last = last->next, count++) before_last = last;
  // One entry was added, so removing one restores the limit: with a maximum of 5, a sixth entry
  // pushes out the tail. The floor of 2 ensures that before_last is set. The tail is the entry
  // longest away from the head, not necessarily the least violated.
  if (count > std::max(maximum_entries, 2)) {
    before_last->next = nullptr;
    free_entry(last);
  }
  return truncated_gain;
}

double compute_violation_of_constraint_in_cache(ccache* cache, double threshold) {
  double sum = 0;
  for (int32_t i = 0; i < cache->example_count; i++) {
    const double violation = cache->lists[i]->violation;
    // Stored violations carry the factor 1/n, so they are scaled back for the test but summed as
    // stored: with n = 100, a violation of 0.002 counts as 0.2 against the threshold.
    if (violation * cache->example_count > threshold) sum += violation;
  }
  return sum;
}

double find_most_violated_joint_constraint_in_cache(ccache* cache, double threshold, double* lhs_n,
                                                    svector** lhs, double* rhs) {
  const int32_t size_psi = cache->struct_model->size_psi;
  double violation = 0;
  *rhs = 0;
  *lhs = nullptr;
  if (lhs_n != nullptr) clear_nvector(lhs_n, size_psi);
  for (int32_t i = 0; i < cache->example_count; i++) {
    if ((i + 1) % kInterruptStride == 0) host::check_interrupt();
    const ccache_entry* head = cache->lists[i];
    // A negative threshold switches the filter off, so even heads with negative violations join
    // the sum.
    if (threshold >= 0 && !(head->violation * cache->example_count > threshold)) continue;
    *rhs += head->rhs;
    violation += head->violation;
    if (lhs_n != nullptr) {
      add_list_n_ns(lhs_n, head->psi_difference, 1.0);
    } else {
      // The cache keeps its own vector, so the joint constraint gets a copy that its owner can
      // free independently.
      svector* copy = copy_svector(head->psi_difference);
      append_svector_list(copy, *lhs);
      *lhs = copy;
    }
  }
  // The dense sum becomes a sparse vector without its negligible entries. If no head qualified,
  // this path still creates a vector, whereas the list path leaves *lhs null.
  if (lhs_n != nullptr) *lhs = create_svector_n_r(lhs_n, size_psi, nullptr, 1.0, 1e-14);
  return violation;
}
