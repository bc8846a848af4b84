// Shrinking and reactivation of the decomposition optimiser's examples.
//
// Non-linear kernels: each shrink step keeps a copy of all alphas; reactivation
// walks the snapshots newest first and adds, for each example deactivated at a
// step, the kernel-sum change since that step. The linear kernel instead keeps
// one explicit weight difference since the previous reactivation.
#include "svm/shrinking.h"

#include <cstring>

#include "host/host_io.h"
#include "svm/kernel_cache.h"
#include "svm/optimizer_steps.h"
#include "svm/sparse_vector.h"

namespace {

// The list ends at its first negative entry, so an empty list begins with one and has length 0.
// Without that end mark the scan would run past the array.
int32_t index_length(const int32_t* list) {
  int32_t length = 0;
  while (list[length] >= 0) length++;
  return length;
}

// kernel_sum of the inactive examples from the weight change since the last
// reactivation; leaves weight_scratch zero again.
void update_inactive_linear(doc** docs, int32_t* labels, double* alphas, shrink_state* shrink,
                            double* kernel_sum, int32_t n, double* weight_scratch) {
  // Builds the weight change since the previous reactivation: the sum of alpha change * label *
  // factor * features over the examples whose alpha moved. An alpha going from 0.2 to 0.5 with
  // label -1 and factor 1 adds -0.3 times the features.
  for (int32_t i = 0; i < n; i++) {
    if (alphas[i] == shrink->last_alphas[i]) continue;
    for (svector* element = docs[i]->features; element != nullptr; element = element->next) {
      add_vector_ns(weight_scratch, element,
                    (alphas[i] - shrink->last_alphas[i]) * labels[i] * element->factor);
    }
    shrink->last_alphas[i] = alphas[i];
  }
  // The kernel is linear, so the product of an example with the weight change is exactly what its
  // sum has missed. Sums of active examples are taken as current.
  for (int32_t i = 0; i < n; i++) {
    if (shrink->active[i] == 0) {
      double sum = 0;
      for (svector* element = docs[i]->features; element != nullptr; element = element->next) {
        sum += element->factor * sprod_ns(weight_scratch, element);
      }
      kernel_sum[i] = shrink->last_kernel_sum[i] + sum;
    }
    // Stored for active examples too, so that last_kernel_sum and last_alphas describe the same
    // moment for all n. An example shrunk later then starts from a matching pair.
    shrink->last_kernel_sum[i] = kernel_sum[i];
  }
  // Multiplying by 0.0 clears every component the first loop can have touched, walking the stored
  // entries instead of the whole weight array. A leftover would be counted again at the next
  // reactivation.
  for (int32_t i = 0; i < n; i++) {
    for (svector* element = docs[i]->features; element != nullptr; element = element->next) {
      mult_vector_ns(weight_scratch, element, 0.0);
    }
  }
}

// Each inactive example is corrected at one step only, the one in its deactivated_at, because its
// sum is current as of that snapshot. The correction runs over all examples whose alpha differs
// from the snapshot, active or not.
void update_inactive_nonlinear(doc** docs, int32_t* labels, double* alphas, shrink_state* shrink,
                               double* kernel_sum, int32_t n, kernel_parm* kernel_parm,
                               kernel_cache* kernel_cache, float* kernel_row) {
  int32_t* in_step = allocate<int32_t>(count_of(n));
  int32_t* changed = allocate<int32_t>(count_of(n));
  // Both lists need room for n indices plus the negative end mark that the loops below stop at.
  int32_t* step_list = allocate<int32_t>(count_of(n) + 11);
  int32_t* changed_list = allocate<int32_t>(count_of(n) + 11);
  // A null slot ends the walk: reactivation frees all snapshots older than the newest, and by then
  // no inactive example refers to them.
  for (int32_t t = shrink->shrink_steps - 1; t >= 0 && shrink->alpha_snapshots[t] != nullptr; t--) {
    if (verbosity >= 2) host::print("%d..", t);
    const double* old = shrink->alpha_snapshots[t];
    for (int32_t i = 0; i < n; i++) {
      in_step[i] = shrink->active[i] == 0 && shrink->deactivated_at[i] == t;
      changed[i] = alphas[i] != old[i];
    }
    compute_index(in_step, n, step_list);
    compute_index(changed, n, changed_list);
    for (int32_t k = 0; changed_list[k] >= 0; k++) {
      const int32_t i = changed_list[k];
      // One kernel row per changed example, wanted just at the positions in step_list, which are
      // the ones read below.
      get_kernel_row(kernel_cache, docs, i, n, step_list, kernel_row, kernel_parm);
      for (int32_t l = 0; step_list[l] >= 0; l++) {
        const int32_t j = step_list[l];
        // With alpha 0.5, old 0.2, kernel value 2 and label -1 the sum changes by (1.0 - 0.4) * -1
        // = -0.6.
        kernel_sum[j] += (alphas[i] * kernel_row[j] - old[i] * kernel_row[j]) * labels[i];
      }
    }
  }
  my_free(in_step);
  my_free(changed);
  my_free(step_list);
  my_free(changed_list);
}

}  // namespace

void init_shrink_state(shrink_state* shrink, int32_t n, int32_t capacity) {
  const size_t count = count_of(n);
  shrink->shrink_steps = 0;
  shrink->snapshot_capacity = capacity;
  shrink->active = allocate<int32_t>(count);
  shrink->deactivated_at = allocate<int32_t>(count);
  shrink->last_alphas = allocate<double>(count);
  shrink->last_kernel_sum = allocate<double>(count);
  for (size_t i = 0; i < count; i++) {
    shrink->active[i] = 1;
    shrink->deactivated_at[i] = 0;
    // Zero alphas and zero sums belong together, so the first linear reactivation treats each
    // nonzero alpha as a change from 0.
    shrink->last_alphas[i] = 0;
    shrink->last_kernel_sum[i] = 0;
  }
  // Nulled so that the clean-up can tell held snapshots from freed ones.
  const size_t slots = count_of(capacity);
  shrink->alpha_snapshots = allocate<double*>(slots);
  for (size_t t = 0; t < slots; t++) shrink->alpha_snapshots[t] = nullptr;
}

void shrink_state_cleanup(shrink_state* shrink) {
  my_free(shrink->active);
  my_free(shrink->deactivated_at);
  // Slots from shrink_steps upward hold no snapshot. With the linear kernel shrink_steps is 0 and
  // nothing is freed here.
  for (int32_t t = 0; t < shrink->shrink_steps; t++) my_free(shrink->alpha_snapshots[t]);
  my_free(shrink->alpha_snapshots);
  my_free(shrink->last_alphas);
  my_free(shrink->last_kernel_sum);
  shrink->active = shrink->deactivated_at = nullptr;
  shrink->alpha_snapshots = nullptr;
  shrink->last_alphas = shrink->last_kernel_sum = nullptr;
  shrink->shrink_steps = 0;
}

int32_t shrink_problem(doc** /*docs*/, learn_parm* learn_parm, shrink_state* shrink,
                       kernel_parm* kernel_parm, int32_t* active_list, int32_t* last_suboptimal,
                       int32_t iteration, int32_t n, int32_t minimum, double* alphas,
                       int32_t* inconsistent) {
  const int32_t active_count = index_length(active_list);
  // The comparison is strict: with shrink_after 100 at iteration 250, an example last suboptimal
  // at 150 stays and one at 149 goes.
  auto is_candidate = [&](int32_t i) {
    return iteration - last_suboptimal[i] > learn_parm->shrink_after || inconsistent[i] != 0;
  };
  int32_t candidates = 0;
  for (int32_t k = 0; k < active_count; k++) {
    if (is_candidate(active_list[k])) candidates++;
  }
  // Counting comes first so that this return leaves the state and the list untouched. The capacity
  // test also keeps the snapshot index below within alpha_snapshots.
  if (candidates < minimum || shrink->shrink_steps >= shrink->snapshot_capacity) {
    return active_count;
  }
  if (verbosity >= 2) host::print(" Shrinking...");
  const bool linear = kernel_parm->kernel_type == LINEAR;
  if (!linear) {
    // Taken before the step number advances, so the examples deactivated below point at this very
    // slot through deactivated_at.
    double* snapshot = allocate<double>(count_of(n));
    if (n > 0) std::memcpy(snapshot, alphas, sizeof(double) * count_of(n));
    shrink->alpha_snapshots[shrink->shrink_steps] = snapshot;
  }
  for (int32_t k = 0; k < active_count; k++) {
    const int32_t i = active_list[k];
    if (is_candidate(i)) {
      shrink->active[i] = 0;
      shrink->deactivated_at[i] = shrink->shrink_steps;
    }
  }
  // Rebuilds the list from the flags in place, which keeps it consistent with shrink->active.
  const int32_t new_count = compute_index(shrink->active, n, active_list);
  shrink->shrink_steps++;
  // The linear kernel takes no snapshots, so its step count must not use up the capacity.
  if (linear) shrink->shrink_steps = 0;
  if (verbosity >= 2) {
    host::print("done.\n");
    host::print(" Number of inactive variables = %d\n", n - new_count);
  }
  return new_count;
}

void reactivate_inactive_examples(int32_t* labels, int32_t* /*unlabeled*/, double* alphas,
                                  shrink_state* shrink, double* kernel_sum, double* rhs, int32_t n,
                                  int32_t /*feature_count*/, int32_t /*iteration*/,
                                  learn_parm* learn_parm, int32_t* inconsistent, doc** docs,
                                  kernel_parm* kernel_parm, kernel_cache* kernel_cache,
                                  model* model, float* kernel_row, double* weight_scratch,
                                  double* max_violation) {
  const bool linear = kernel_parm->kernel_type == LINEAR;
  if (linear) {
    update_inactive_linear(docs, labels, alphas, shrink, kernel_sum, n, weight_scratch);
  } else {
    update_inactive_nonlinear(docs, labels, alphas, shrink, kernel_sum, n, kernel_parm,
                              kernel_cache, kernel_row);
  }

  // The kernel sums had to be updated first, since the distances tested below are computed from
  // them.
  const double bound_epsilon = learn_parm->bound_epsilon;
  *max_violation = 0;
  for (int32_t i = 0; i < n; i++) {
    // All sums are now current for the present alphas, which the newest snapshot receives below.
    // Even inconsistent examples must move to that step, or a later reactivation would look for
    // them at a freed one.
    shrink->deactivated_at[i] = shrink->shrink_steps - 1;
    // Inconsistent examples neither count towards the violation nor become active again.
    if (inconsistent[i] != 0) continue;
    const double dist = (kernel_sum[i] - model->b) * labels[i];
    // Equals label * rhs - tube_epsilon: label -1, rhs 2 and tube_epsilon 0.1 give -2.1.
    const double target = -(learn_parm->tube_epsilon - labels[i] * rhs[i]);
    const double upper = learn_parm->example_cost[i] - bound_epsilon;
    // An alpha above 0 violates when the distance exceeds the target, since it could still shrink;
    // one below its cost violates when the distance falls short, since it could still grow. Alpha
    // 0, distance 0.4 and target 1 give a violation of 0.6.
    if (alphas[i] > bound_epsilon && dist > target) {
      if (dist - target > *max_violation) *max_violation = dist - target;
    } else if (alphas[i] < upper && dist < target) {
      if (target - dist > *max_violation) *max_violation = target - dist;
    }
    // Alphas strictly between the bounds return regardless of distance; those at a bound return
    // when within shrink_epsilon of violating. With target 1 and shrink_epsilon 2, a zero alpha
    // returns at distance 2.5 but not at 3.5. Flags are only set here, so active examples stay
    // active.
    if ((alphas[i] > bound_epsilon && alphas[i] < upper) ||
        (alphas[i] <= bound_epsilon && dist < target + learn_parm->shrink_epsilon) ||
        (alphas[i] >= upper && dist > target - learn_parm->shrink_epsilon) ||
        learn_parm->shared_slack == 1) {
      shrink->active[i] = 1;
    }
  }

  // The newest snapshot now describes every inactive example; older ones are
  // no longer needed.
  if (!linear && shrink->shrink_steps > 0) {
    const int32_t newest = shrink->shrink_steps - 1;
    if (n > 0) std::memcpy(shrink->alpha_snapshots[newest], alphas, sizeof(double) * count_of(n));
    // Stops at the first null, because an earlier reactivation has already freed everything below
    // it. Nulling each freed slot keeps this walk and the clean-up from touching it again.
    for (int32_t t = newest - 1; t >= 0 && shrink->alpha_snapshots[t] != nullptr; t--) {
      my_free(shrink->alpha_snapshots[t]);
      shrink->alpha_snapshots[t] = nullptr;
    }
  }
}
