// The decomposition loops of the SVM dual (see decomposition.h).
//
// Each iteration ages the previous working set, selects new variables by the
// steepest feasible direction (every 101st iteration by a rotating key),
// solves the sub-problem over them, updates kernel_sum and the model
// incrementally and tests the KT conditions over the active examples. The
// working tolerance (learn_parm->kt_epsilon) starts at 2.0 for the linear
// kernel, falls to the observed violation and is halved until it reaches the
// target; a converged pass over the active set is followed by the final check
// of the shrunk examples. Held-out steps (leave-one-out, or right after
// examples were flagged inconsistent) take the alphas of those examples out of
// the solution without solving a sub-problem.
#include "svm/decomposition.h"

#include <cmath>
#include <cstdint>

#include "host/host_io.h"
#include "svm/dense_matrix.h"
#include "svm/kernel_cache.h"
#include "svm/learners.h"
#include "svm/optimizer_steps.h"
#include "svm/qp_solver.h"

namespace {

// retrain value that asks for a held-out step in the next iteration (what the
// inconsistent-example rules return when they flag examples).
constexpr int32_t RETRAIN_HELDOUT = 2;

// The work arrays of one loop call.
struct loop_work {
  // One counter per example: 0 outside the working set, otherwise non-zero and raised by
  // age_working_set for every iteration the example stays.
  int32_t* chosen;
  // Filled with 1, the number of the first iteration, then passed to the optimality check and to
  // shrink_problem together with the current iteration.
  int32_t* last_suboptimal;
  double* sel_value;
  int32_t* sel_order;
  int32_t* sel_key;
  // The alphas that kernel_sum and the model already reflect. Working-set entries are copied here
  // only after both were updated, because the updates need the old and the new values side by
  // side.
  double* alphas_old;
  float* kernel_row;
  int32_t* active_list;
  int32_t* working_set;
  quadratic_program qp;
  double* weight_scratch;  // linear kernel only, else null

  // The per-example arrays follow n and the sub-problem arrays follow qp_size, with a q x q
  // Hessian. eq_const has a single element, so a sub-problem can carry one equality constraint at
  // most.
  loop_work(int32_t n, int32_t qp_size, int32_t feature_count, bool linear) {
    const size_t count = count_of(n);
    const size_t q = count_of(qp_size);
    chosen = allocate<int32_t>(count);
    last_suboptimal = allocate<int32_t>(count);
    sel_value = allocate<double>(count);
    sel_order = allocate<int32_t>(count);
    sel_key = allocate<int32_t>(count + 11);
    alphas_old = allocate<double>(count);
    kernel_row = allocate<float>(count);
    active_list = allocate<int32_t>(count + 11);
    // heldout_step may list all n examples, and the negative entry that ends the list needs a
    // place after them.
    working_set = allocate<int32_t>(count + 11);
    qp.num_vars = 0;
    qp.num_eq = 0;
    qp.eq_coef = allocate<double>(q);
    qp.eq_const = allocate<double>(1);
    qp.hessian = allocate<double>(q * q);
    qp.linear = allocate<double>(q);
    qp.initial = allocate<double>(q);
    qp.lower = allocate<double>(q);
    qp.upper = allocate<double>(q);
    weight_scratch = nullptr;
    if (linear) {
      weight_scratch = create_nvector(feature_count);
      clear_nvector(weight_scratch, feature_count);
    }
  }
  ~loop_work() {
    my_free(chosen);
    my_free(last_suboptimal);
    my_free(sel_value);
    my_free(sel_order);
    my_free(sel_key);
    my_free(alphas_old);
    my_free(kernel_row);
    my_free(active_list);
    my_free(working_set);
    my_free(qp.eq_coef);
    my_free(qp.eq_const);
    my_free(qp.hessian);
    my_free(qp.linear);
    my_free(qp.initial);
    my_free(qp.lower);
    my_free(qp.upper);
    free_nvector(weight_scratch);
  }
  // A copy would hold the same pointers and free them a second time.
  loop_work(const loop_work&) = delete;
  loop_work& operator=(const loop_work&) = delete;
};

// Below verbosity 2 the clock is not read; add_times drops the resulting zeros under the same
// test.
double now_if_timed() {
  return verbosity >= 2 ? get_runtime() : 0.0;
}

void start_iteration(kernel_cache* cache, int32_t iteration) {
  // Polled on every hundredth iteration only. The poll may throw, in which case the destructor of
  // loop_work releases the work arrays.
  if (iteration % 100 == 0) host::check_interrupt();
  if (cache != nullptr) cache->clock = iteration;
  if (verbosity >= 2) {
    host::print("Iteration %d: ", iteration);
  } else if (verbosity == 1) {
    host::print(".");
  }
}

// Keeps the working-set examples that have not yet served their turn (and are
// not excluded); returns the new working-set length.
template <typename Leaves>
int32_t age_working_set(loop_work& work, int32_t chosen_count, int32_t limit, Leaves leaves) {
  // Compacts the list in place: kept never passes k, so a write lands only on an entry already
  // read. With a limit of 5, an example counting 4 stays and goes to 5, and the next call removes
  // it. chosen_count must equal the list length on entry for the returned count to match the
  // shortened list.
  int32_t kept = 0;
  for (int32_t k = 0; work.working_set[k] >= 0; k++) {
    const int32_t j = work.working_set[k];
    if (work.chosen[j] >= limit || leaves(j)) {
      work.chosen[j] = 0;
      chosen_count--;
    } else {
      work.chosen[j]++;
      work.working_set[kept++] = j;
    }
  }
  // Closes the shortened list. When nothing was kept, entry 0 becomes -1 and the loops over the
  // list end at once.
  work.working_set[kept] = -1;
  return chosen_count;
}

// The gradient selection of one iteration: with room for more than three new
// variables and a non-linear kernel, the first half comes from cached rows.
int32_t select_by_gradient(loop_work& work, int32_t chosen_count, int32_t* labels,
                           int32_t* unlabeled, double* alphas, double* kernel_sum, double* rhs,
                           int32_t n, learn_parm* learn_parm, int32_t* excluded,
                           kernel_cache* cache, bool linear) {
  const int32_t q = learn_parm->qp_size_max;
  const int32_t v = learn_parm->new_vars_per_qp;
  int32_t first = 0;
  // q - chosen_count is the room left in the sub-problem and v the number of new variables wanted.
  // With q = 10, chosen_count = 2 and v = 8 the first pass asks for 8 / 2 = 4. If it finds only 3,
  // chosen_count becomes 5 and the second pass asks for min(10 - 5, 8 - 3) = 5, so the shortfall
  // is made up.
  if (minl(v, q - chosen_count) > 3 && !linear) {
    first = select_next_qp_subproblem_grad(labels, unlabeled, alphas, kernel_sum, rhs, n,
                                           minl(q - chosen_count, v) / 2, learn_parm, excluded,
                                           work.active_list, work.working_set, work.sel_value,
                                           work.sel_order, cache, 1, work.sel_key, work.chosen);
    chosen_count += first;
  }
  chosen_count += select_next_qp_subproblem_grad(
      labels, unlabeled, alphas, kernel_sum, rhs, n, minl(q - chosen_count, v - first), learn_parm,
      excluded, work.active_list, work.working_set, work.sel_value, work.sel_order, cache, 0,
      work.sel_key, work.chosen);
  return chosen_count;
}

// Fetches the missing rows before the sub-problem is solved and kernel_sum is updated, so their
// cost falls between the stamps t[1] and t[2]. Without a cache there is nothing to do.
void cache_working_set_rows(loop_work& work, kernel_cache* cache, doc** docs,
                            kernel_parm* kernel_parm) {
  if (cache == nullptr) return;
  for (int32_t k = 0; work.working_set[k] >= 0; k++) {
    const int32_t j = work.working_set[k];
    if (!kernel_cache_check(cache, j)) cache_kernel_row(cache, docs, j, kernel_parm);
  }
}

// Takes the alphas of the held-out and inconsistent examples out of the
// solution and, with a threshold, restores sum_i y_i a_i = 0 by lowering
// other alphas; the working set becomes every example so changed.
int32_t heldout_step(loop_work& work, int32_t* labels, int32_t* inconsistent, double* alphas,
                     int32_t n, learn_parm* learn_parm, int32_t heldout) {
  // The marks left by earlier iterations go first: the new working set is built from the non-zero
  // entries of chosen, and a leftover mark would list an example whose alpha did not change here.
  for (int32_t k = 0; work.working_set[k] >= 0; k++) work.chosen[work.working_set[k]] = 0;
  clear_index(work.working_set);
  for (int32_t i = 0; i < n; i++) {
    // An example whose alpha is already 0 contributes nothing to kernel_sum or to the balance, so
    // it need not enter the working set.
    if ((inconsistent[i] != 0 || i == heldout) && alphas[i] != 0.0) {
      // What compute_index needs is a non-zero mark. The size of this one also puts it above the
      // usual age limit, so the next ageing pass takes the example out again.
      work.chosen[i] = 99999;
      alphas[i] = 0;
    }
  }
  if (learn_parm->use_threshold == 1) {
    double sum = 0;
    for (int32_t i = 0; i < n; i++) sum += alphas[i] * labels[i];
    for (int32_t i = 0; i < n && std::fabs(sum) > learn_parm->bound_epsilon; i++) {
      // Only examples on the surplus side with a positive alpha are lowered, so no alpha grows or
      // turns negative. With sum = 0.7, a positive example with alpha 0.5 drops to 0 and leaves
      // sum = 0.2; the next one with alpha 0.4 drops to 0.2 and sum is 0, which ends the loop.
      if (labels[i] * sum > 0 && alphas[i] > 0) {
        work.chosen[i] = 88888;
        if (labels[i] * sum > alphas[i]) {
          sum -= alphas[i] * labels[i];
          alphas[i] = 0;
        } else {
          alphas[i] -= labels[i] * sum;
          sum = 0;
        }
      }
    }
  }
  return compute_index(work.chosen, n, work.working_set);
}

// Seven stamps taken in order bound six consecutive phases, and each phase is charged with the gap
// between its two stamps. A stamp moved in the loop shifts time from one phase to its neighbour.
void add_times(timing_profile* timing, const double* t) {
  if (verbosity < 2) return;
  timing->select_time += t[1] - t[0];
  timing->kernel_time += t[2] - t[1];
  timing->optimizer_time += t[3] - t[2];
  timing->update_time += t[4] - t[3];
  timing->model_time += t[5] - t[4];
  timing->check_time += t[6] - t[5];
}

bool final_check_shown(bool linear) {
  return linear ? verbosity >= 2 : verbosity >= 1;
}

void print_final_check_start(bool linear) {
  if (!final_check_shown(linear)) return;
  // At verbosity 1 the current line holds the progress dots of start_iteration, so the message
  // begins on a fresh one.
  if (!linear && verbosity == 1) host::print("\n");
  host::print(" Checking optimality of inactive variables...");
}

void print_final_check_end(bool linear, int32_t inactive_count) {
  if (!final_check_shown(linear)) return;
  host::print("done.\n");
  host::print(" Number of inactive variables = %d\n", inactive_count);
}

// Tolerance schedule after a converged pass: follow the observed violation
// down, halving while above the target. Returns true when the target was met.
bool lower_tolerance(learn_parm* learn_parm, double max_violation, double target_epsilon,
                     int32_t* retrain, bool* noshrink) {
  // Acts only when retrain is 0, that is when the pass converged at the present tolerance. With a
  // tolerance of 2.0, a violation of 0.8 and a target of 0.001, the tolerance falls to 0.8, is
  // halved to 0.4, and retrain = 1 asks for another pass. Once the violation brings it to the
  // target or below, nothing is halved and the result is true.
  bool reached = false;
  if (*retrain == 0) {
    if (learn_parm->kt_epsilon > max_violation) learn_parm->kt_epsilon = max_violation;
    if (learn_parm->kt_epsilon > target_epsilon) {
      learn_parm->kt_epsilon *= 0.5;
      *retrain = 1;
      *noshrink = true;
    } else {
      reached = true;
    }
  }
  // Halving can undershoot: with a target of 0.001, a tolerance of 0.0015 becomes 0.00075 and is
  // raised to 0.001 again. That case still runs another pass, since reached stays false.
  if (learn_parm->kt_epsilon < target_epsilon) learn_parm->kt_epsilon = target_epsilon;
  return reached;
}

void print_result_line(int32_t supvecnum, model* model, double max_violation) {
  if (verbosity >= 2) {
    host::print(" => (%d SV (incl. %d SV at u-bound), max violation=%.5f)\n", supvecnum,
                model->bounded_sv_count, max_violation);
  }
  if (verbosity >= 3) host::print("\n");
}

// A shrink step, and the cache's columns follow when they have fallen far
// enough behind the active set.
int32_t shrink_and_reorganize(loop_work& work, doc** docs, learn_parm* learn_parm,
                              shrink_state* shrink, kernel_parm* kernel_parm, kernel_cache* cache,
                              int32_t iteration, int32_t n, int32_t active_count, double* alphas,
                              int32_t* inconsistent, int32_t supvecnum) {
  // The threshold passed to shrink_problem is a tenth of the active set, but no less than n / 500
  // or 100. For n = 50000 and 8000 active examples it is max(800, 100, 100) = 800.
  const int32_t minimum = maxl(active_count / 10, maxl(n / 500, 100));
  active_count = shrink_problem(docs, learn_parm, shrink, kernel_parm, work.active_list,
                                work.last_suboptimal, iteration, n, minimum, alphas, inconsistent);
  // The cache is touched only when it has fewer row slots than there are support vectors and the
  // active set has shrunk well below its column count. With 4000 examples active and 4600 columns
  // the gap of 600 exceeds max(400, 500), so columns are dropped. The number dropped is also
  // capped at cache->active_count - supvecnum, which leaves at least one column per support
  // vector.
  if (cache != nullptr && cache->slot_count < supvecnum &&
      cache->active_count - active_count > maxl(active_count / 10, 500)) {
    kernel_cache_shrink(cache, n,
                        minl(cache->active_count - active_count, cache->active_count - supvecnum),
                        shrink->active);
  }
  return active_count;
}

// Start of both loops: tolerances, the cache clock.
void start_loop(learn_parm* learn_parm, kernel_parm* kernel_parm, kernel_cache* cache,
                int32_t feature_count, double* max_violation_out) {
  // Overwrites the tolerance the caller asked for, so both loops read it into target_epsilon
  // before calling this.
  if (kernel_parm->kernel_type == LINEAR) learn_parm->kt_epsilon = 2.0;
  learn_parm->shrink_epsilon = 2.0;
  *max_violation_out = 1.0;
  learn_parm->feature_count = feature_count;
  // Both loops count iterations from 1, so the cache clock restarts with them and usage recorded
  // against the previous clock is reset.
  if (cache != nullptr) {
    cache->clock = 1;
    kernel_cache_reset_lru(cache);
  }
}

// The sum is formed in 64 bits because a very large stall_limit could carry it past the int32_t
// range. With the best violation at iteration 50 and a limit of 100000, the loop counts as stalled
// from iteration 100051 on.
bool stalled(int32_t iteration, int32_t best_iteration, learn_parm* learn_parm) {
  return static_cast<int64_t>(iteration) >
         static_cast<int64_t>(best_iteration) + learn_parm->stall_limit;
}

void print_stall_warning() {
  if (verbosity >= 1) {
    host::print("\nWARNING: Relaxing KT-Conditions due to slow progress! Terminating!\n");
  }
}

}  // namespace

// On entry kernel_sum must match the given alphas, because the loop only adds the effect of later
// changes to it. The results come back in alphas, kernel_sum, model and shrink, and inconsistent,
// unlabeled and labels may be altered too. heldout is the index of one example kept out of the
// solution; an index outside 0..n-1 holds none out. mode decides only whether the first iteration
// is a held-out step.
int32_t optimize_to_convergence(doc** docs, int32_t* labels, int32_t n, int32_t feature_count,
                                learn_parm* learn_parm, kernel_parm* kernel_parm,
                                kernel_cache* kernel_cache, shrink_state* shrink, model* model,
                                int32_t* inconsistent, int32_t* unlabeled, double* alphas,
                                double* kernel_sum, double* rhs, timing_profile* timing,
                                double* max_violation_out, int32_t heldout, int32_t mode) {
  const bool linear = kernel_parm->kernel_type == LINEAR;
  // Saved before start_loop can replace it. optimize_svm receives its address and can change it
  // during the run, so it is not a constant.
  double target_epsilon = learn_parm->kt_epsilon;
  start_loop(learn_parm, kernel_parm, kernel_cache, feature_count, max_violation_out);
  loop_work work(n, learn_parm->qp_size_max, feature_count, linear);

  int32_t inconsistent_count = 0;
  bool any_unlabeled = false;
  for (int32_t i = 0; i < n; i++) {
    work.chosen[i] = 0;
    work.alphas_old[i] = alphas[i];
    work.last_suboptimal[i] = 1;
    if (inconsistent[i] != 0) inconsistent_count++;
    if (unlabeled[i] != 0) any_unlabeled = true;
  }
  int32_t active_count = compute_index(shrink->active, n, work.active_list);
  int32_t inactive_count = n - active_count;
  clear_index(work.working_set);
  int32_t chosen_count = 0;

  // A start value far above ordinary violations, so that the first iteration sets the real one.
  double best = 999999999.0;
  int32_t best_iteration = 1;
  int32_t iteration = 1;
  int32_t transduction_cycle = 0;
  int32_t misclassified = 0;
  bool terminate = false;
  int32_t retrain = mode == OPTIMIZE_HELDOUT ? RETRAIN_HELDOUT : 1;
  do {
    // Kept in a variable because check_optimality overwrites retrain before the end of the
    // iteration, while the label clean-up further down still has to know which kind of step this
    // was.
    const bool heldout_iteration = retrain == RETRAIN_HELDOUT;
    double t[7] = {0, 0, 0, 0, 0, 0, 0};
    start_iteration(kernel_cache, iteration);
    t[0] = now_if_timed();
    if (verbosity >= 3) host::print("\nSelecting working set... ");
    // Capped in learn_parm itself, since the selection functions receive that structure and must
    // see the same value.
    if (learn_parm->new_vars_per_qp > learn_parm->qp_size_max) {
      learn_parm->new_vars_per_qp = learn_parm->qp_size_max;
    }
    const int32_t q = learn_parm->qp_size_max;
    // The age limit is the number of iterations it takes to replace a full working set: with q =
    // 10 and 2 new variables it is 5. Inconsistent examples and the held-out one leave at once,
    // whatever their count.
    chosen_count = age_working_set(work, chosen_count, q / minl(q, learn_parm->new_vars_per_qp),
                                   [&](int32_t j) { return inconsistent[j] != 0 || j == heldout; });
    if (heldout_iteration) {
      // heldout_step builds a new working set and returns its full length, so the count is
      // replaced.
      chosen_count = heldout_step(work, labels, inconsistent, alphas, n, learn_parm, heldout);
    } else if (iteration % 101 != 0) {
      chosen_count = select_by_gradient(work, chosen_count, labels, unlabeled, alphas, kernel_sum,
                                        rhs, n, learn_parm, inconsistent, kernel_cache, linear);
    } else {
      // This selection returns only the number of variables it added, hence +=, whereas
      // select_by_gradient returns the new total. It runs at iterations 101, 202 and so on.
      chosen_count += select_next_qp_subproblem_rand(
          labels, unlabeled, alphas, kernel_sum, rhs, n,
          minl(q - chosen_count, learn_parm->new_vars_per_qp), learn_parm, inconsistent,
          work.active_list, work.working_set, work.sel_value, work.sel_order, kernel_cache,
          work.sel_key, work.chosen, iteration);
    }
    if (verbosity >= 2) host::print(" %d vectors chosen\n", chosen_count);
    t[1] = now_if_timed();

    cache_working_set_rows(work, kernel_cache, docs, kernel_parm);
    t[2] = now_if_timed();
    // heldout_step has already set the alphas. Solving over the same working set could give the
    // removed examples weight again.
    if (!heldout_iteration) {
      optimize_svm(docs, labels, unlabeled, inconsistent, 0.0, work.chosen, work.active_list, model,
                   n, work.working_set, chosen_count, alphas, kernel_sum, rhs, learn_parm,
                   work.kernel_row, kernel_parm, &work.qp, &target_epsilon);
    }
    t[3] = now_if_timed();
    // Carries the difference between alphas and alphas_old for the working set into kernel_sum.
    // The model and the optimality check below rely on the result, so this step comes before them.
    update_linear_component(docs, labels, work.active_list, alphas, work.alphas_old,
                            work.working_set, n, feature_count, kernel_parm, kernel_cache,
                            kernel_sum, work.kernel_row, work.weight_scratch);
    t[4] = now_if_timed();
    const int32_t supvecnum =
        calculate_svm_model(docs, labels, unlabeled, kernel_sum, alphas, work.alphas_old, rhs,
                            learn_parm, work.working_set, work.active_list, model);
    t[5] = now_if_timed();
    if (verbosity >= 3) {
      host::print("Objective function (over active variables): %.16f\n",
                  compute_objective_function(alphas, kernel_sum, rhs, learn_parm->tube_epsilon,
                                             labels, work.active_list));
    }
    // Done only now, since the update of kernel_sum and the model both needed the previous values.
    // Copying the working set is enough because no other alpha changed in this iteration.
    for (int32_t k = 0; work.working_set[k] >= 0; k++) {
      work.alphas_old[work.working_set[k]] = alphas[work.working_set[k]];
    }
    if (heldout_iteration) {
      for (int32_t i = 0; i < n; i++) {
        // Examples flagged as both unlabelled and inconsistent lose both flags and get label 0.
        // This has to wait until their alphas were taken out of kernel_sum and the model: with the
        // label cleared earlier, the update could no longer remove a contribution that was added
        // under the old label.
        if (inconsistent[i] != 0 && unlabeled[i] != 0) {
          inconsistent[i] = 0;
          unlabeled[i] = 0;
          labels[i] = 0;
        }
      }
    }

    // Looks at the active examples only, so a result of 0 is provisional as long as inactive_count
    // is above 0.
    retrain = check_optimality(model, labels, unlabeled, alphas, kernel_sum, rhs, n, learn_parm,
                               max_violation_out, target_epsilon, &misclassified, inconsistent,
                               work.active_list, work.last_suboptimal, iteration, kernel_parm);
    t[6] = now_if_timed();
    add_times(timing, t);

    // Progress means a new lowest violation. An equal value does not count and lets the stall
    // distance grow.
    if (*max_violation_out < best) {
      best = *max_violation_out;
      best_iteration = iteration;
    }
    if (stalled(iteration, best_iteration, learn_parm)) {
      // A separate flag is needed because lower_tolerance may set retrain to 1 again further down.
      // Setting retrain to 0 here still lets the final check of the shrunk examples run before the
      // loop ends.
      terminate = true;
      retrain = 0;
      print_stall_warning();
    }
    bool noshrink = false;
    // A linear kernel takes the final check even when skip_final_check is set; for other kernels
    // that setting leaves the shrunk examples unchecked.
    if (retrain == 0 && inactive_count >= 1 && (learn_parm->skip_final_check == 0 || linear)) {
      print_final_check_start(linear);
      const double start = now_if_timed();
      reactivate_inactive_examples(labels, unlabeled, alphas, shrink, kernel_sum, rhs, n,
                                   feature_count, iteration, learn_parm, inconsistent, docs,
                                   kernel_parm, kernel_cache, model, work.kernel_row,
                                   work.weight_scratch, max_violation_out);
      // Reactivation changes shrink->active, so the list and both counts are derived from it
      // again.
      active_count = compute_index(shrink->active, n, work.active_list);
      inactive_count = n - active_count;
      if (verbosity >= 2) timing->final_time += get_runtime() - start;
      // The violation now covers examples that were left out before and may exceed the old best.
      // Keeping the old value would let the stall test run against a minimum reached on a smaller
      // set.
      best = *max_violation_out;
      best_iteration = iteration;
      // A violation above the working tolerance sends the loop on. Otherwise retrain stays 0 and
      // lower_tolerance decides whether the tolerance is tight enough to stop.
      retrain = *max_violation_out > learn_parm->kt_epsilon;
      // Keeps the shrink step below from removing examples again in the iteration that brought
      // them back.
      noshrink = true;
      print_final_check_end(linear, inactive_count);
    }

    const bool reached =
        lower_tolerance(learn_parm, *max_violation_out, target_epsilon, &retrain, &noshrink);
    // Unlabelled examples are taken up only once the current problem is solved to the target
    // tolerance, never after an intermediate pass.
    const bool transduction_due = reached && any_unlabeled;
    print_result_line(supvecnum, model, *max_violation_out);

    if (transduction_due) {
      // The next problem may differ for any example, so all of them become active, and
      // inactive_count is set to 0 below to match.
      for (int32_t i = 0; i < n; i++) shrink->active[i] = 1;
      active_count = compute_index(shrink->active, n, work.active_list);
      if (verbosity == 1) host::print("done\n");
      retrain = incorporate_unlabeled_examples(model, labels, inconsistent, unlabeled, alphas,
                                               kernel_sum, n, learn_parm, transduction_cycle);
      // Read again because the call above may have set a new tolerance, and before the linear
      // kernel's looser starting value of 1.0 replaces it in learn_parm.
      target_epsilon = learn_parm->kt_epsilon;
      if (linear) learn_parm->kt_epsilon = 1.0;
      inactive_count = 0;
      transduction_cycle++;
      // The problem may have changed, so the stall distance starts afresh from this iteration.
      best = *max_violation_out;
      best_iteration = iteration;
    } else if (!noshrink && iteration % 10 == 0) {
      // Reached on every tenth iteration, but not right after a final check or a halved tolerance,
      // both of which set noshrink, and not in an iteration that took up unlabelled examples.
      active_count =
          shrink_and_reorganize(work, docs, learn_parm, shrink, kernel_parm, kernel_cache,
                                iteration, n, active_count, alphas, inconsistent, supvecnum);
      inactive_count = n - active_count;
    }

    // By this point retrain = 0 means that the tolerance target was met or the loop stalled, and
    // that no unlabelled examples ask for another round. A rule that flags examples returns a
    // non-zero value. When this is RETRAIN_HELDOUT, the next iteration removes their alphas
    // through heldout_step and the solution is then repaired around the gap. The cycle ends when a
    // call flags nothing more.
    if (retrain == 0 && learn_parm->drop_inconsistent != 0) {
      if (verbosity >= 1) host::print(" Moving training errors to inconsistent examples...");
      if (learn_parm->drop_inconsistent == 1) {
        retrain = identify_inconsistent(alphas, labels, unlabeled, n, learn_parm,
                                        &inconsistent_count, inconsistent);
      } else if (learn_parm->drop_inconsistent == 2) {
        retrain = identify_misclassified(kernel_sum, labels, unlabeled, n, model,
                                         &inconsistent_count, inconsistent);
      } else if (learn_parm->drop_inconsistent == 3) {
        retrain = identify_one_misclassified(kernel_sum, labels, unlabeled, n, model,
                                             &inconsistent_count, inconsistent);
      }
      // Removing examples moves the solution, so the linear kernel starts again from its loose
      // tolerance and works down. target_epsilon keeps the goal meanwhile.
      if (retrain != 0 && linear) learn_parm->kt_epsilon = 2.0;
      if (verbosity >= 1) {
        host::print("done.\n");
        if (retrain != 0) host::print(" Now %d inconsistent examples.\n", inconsistent_count);
      }
    }
    iteration++;
  } while (retrain != 0 && !terminate);

  // The working tolerance is replaced by the target, so a later call that reads kt_epsilon starts
  // from the goal and not from an intermediate value.
  learn_parm->kt_epsilon = target_epsilon;
  model->max_violation = *max_violation_out;
  // The counter was raised after the last pass, so this is one more than the number of iterations
  // run.
  return iteration;
}

// Examples with the same slack_index share one slack variable, so the cost bounds the sum of their
// alphas, alpha_slack, and not each alpha alone. An i-step picks variables from any set and may
// change the sums. A j-step moves weight among the members of one set while its sum stays fixed.
// Both feed the same update, model and check phases, but the sums and per-example bounds must be
// brought up to date in between.
int32_t optimize_to_convergence_sharedslack(doc** docs, int32_t* labels, int32_t n,
                                            int32_t feature_count, learn_parm* learn_parm,
                                            kernel_parm* kernel_parm, kernel_cache* kernel_cache,
                                            shrink_state* shrink, model* model, double* alphas,
                                            double* kernel_sum, double* rhs, timing_profile* timing,
                                            double* max_violation_out) {
  const bool linear = kernel_parm->kernel_type == LINEAR;
  double target_epsilon = learn_parm->kt_epsilon;
  start_loop(learn_parm, kernel_parm, kernel_cache, feature_count, max_violation_out);
  loop_work work(n, learn_parm->qp_size_max, feature_count, linear);
  // The structural learners' examples are their constraints, re-solved again
  // and again from the same few: their sub-problems' kernels are kept.
  kernel_memo memo(n);

  // The arrays are indexed directly by slack_index, so they need the largest index plus one
  // entries, and indices must not be negative. Gaps in the numbering only leave unused entries at
  // 0.
  int32_t slack_max = 0;
  for (int32_t i = 0; i < n; i++) slack_max = maxl(slack_max, docs[i]->slack_index);
  const size_t slack_count = static_cast<size_t>(slack_max) + 1;
  double* slack = allocate<double>(slack_count);
  double* alpha_slack = allocate<double>(slack_count);
  for (size_t s = 0; s < slack_count; s++) slack[s] = alpha_slack[s] = 0;
  // This loop knows no inconsistent or unlabelled examples.
  int32_t* no_flags = allocate<int32_t>(count_of(n));
  int32_t* eq_exclude = allocate<int32_t>(count_of(n));
  for (int32_t i = 0; i < n; i++) {
    work.chosen[i] = 0;
    no_flags[i] = 0;
    eq_exclude[i] = 0;
    work.last_suboptimal[i] = 1;
    work.alphas_old[i] = alphas[i];
    // Builds the set sums from the starting alphas, which is why alpha_slack was zeroed first.
    // During the loop the sums are only adjusted by differences.
    alpha_slack[docs[i]->slack_index] += alphas[i];
  }
  int32_t active_count = compute_index(shrink->active, n, work.active_list);
  int32_t inactive_count = n - active_count;
  clear_index(work.working_set);
  int32_t chosen_count = 0;
  // The first set selection already reads slack, so it has to be computed once before the loop;
  // later iterations refresh it after each kernel_sum update.
  compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm, slack,
                        alpha_slack);

  const double cost = learn_parm->slack_cost;
  double best = 999999999.0;
  int32_t best_iteration = 1;
  int32_t iteration = 1;
  int32_t misclassified = 0;
  bool terminate = false;
  int32_t retrain = 1;
  do {
    double t[7] = {0, 0, 0, 0, 0, 0, 0};
    start_iteration(kernel_cache, iteration);
    t[0] = now_if_timed();
    if (verbosity >= 3) host::print("\nSelecting working set... ");
    if (learn_parm->new_vars_per_qp > learn_parm->qp_size_max) {
      learn_parm->new_vars_per_qp = learn_parm->qp_size_max;
    }
    const int32_t q = learn_parm->qp_size_max;
    const int32_t v = learn_parm->new_vars_per_qp;
    double eq_target = 0;
    bool j_step = false;
    if (iteration % 101 != 0) {
      double set_violation = 0;
      const int32_t set =
          select_next_qp_slackset(docs, labels, alphas, kernel_sum, slack, alpha_slack, rhs,
                                  learn_parm, work.active_list, &set_violation);
      // A result of 0 stands for no set, so a set with index 0 is never given a j-step. An i-step
      // is also taken when the set's violation lies below the working tolerance, and on every
      // hundredth iteration regardless of it, so that j-steps cannot take all the turns.
      if (set == 0 || iteration % 100 == 0 || learn_parm->kt_epsilon > set_violation) {
        if (verbosity >= 2) host::print("(i-step)");
        chosen_count =
            age_working_set(work, chosen_count, q / minl(q, v), [](int32_t) { return false; });
        chosen_count = select_by_gradient(work, chosen_count, labels, no_flags, alphas, kernel_sum,
                                          rhs, n, learn_parm, no_flags, kernel_cache, linear);
      } else {
        if (verbosity >= 2) host::print("(j-step on %d)", set);
        j_step = true;
        // A j-step works inside one set only, so the previous working set is discarded as a whole
        // instead of aged, and the selection below may fill all q places.
        for (int32_t k = 0; work.working_set[k] >= 0; k++) work.chosen[work.working_set[k]] = 0;
        clear_index(work.working_set);
        // The present sum of the set's alphas, which the sub-problem has to keep.
        eq_target = alpha_slack[set];
        for (int32_t i = 0; i < n; i++) {
          if (docs[i]->slack_index == set) {
            eq_exclude[i] = 0;
            // With the sum held fixed, one member may take over the weight of the others, so its
            // own bound is the full cost. The narrower i-step bound would block such a move. It is
            // set again for the active examples after the sub-problem.
            learn_parm->example_cost[i] = cost;
          } else {
            eq_exclude[i] = 1;
          }
        }
        // The selection has to look for directions that respect the equality constraint, which it
        // does only with a threshold. The caller's setting is put back right after the call.
        const int32_t use_threshold = learn_parm->use_threshold;
        learn_parm->use_threshold = 1;
        chosen_count = select_next_qp_subproblem_grad(
            labels, no_flags, alphas, kernel_sum, rhs, n, q, learn_parm, eq_exclude,
            work.active_list, work.working_set, work.sel_value, work.sel_order, kernel_cache, 0,
            work.sel_key, work.chosen);
        learn_parm->use_threshold = use_threshold;
      }
    } else {
      chosen_count += select_next_qp_subproblem_rand(
          labels, no_flags, alphas, kernel_sum, rhs, n, minl(q - chosen_count, v), learn_parm,
          no_flags, work.active_list, work.working_set, work.sel_value, work.sel_order,
          kernel_cache, work.sel_key, work.chosen, iteration);
    }
    if (verbosity >= 2) host::print(" %d vectors chosen\n", chosen_count);
    t[1] = now_if_timed();

    cache_working_set_rows(work, kernel_cache, docs, kernel_parm);
    t[2] = now_if_timed();
    {
      // A j-step keeps its set's sum of alphas: the sub-problem gets the
      // equality constraint for this one call.
      const int32_t use_threshold = learn_parm->use_threshold;
      if (j_step) learn_parm->use_threshold = 1;
      optimize_svm(docs, labels, no_flags, eq_exclude, eq_target, work.chosen, work.active_list,
                   model, n, work.working_set, chosen_count, alphas, kernel_sum, rhs, learn_parm,
                   work.kernel_row, kernel_parm, &work.qp, &target_epsilon, &memo);
      learn_parm->use_threshold = use_threshold;
    }
    t[3] = now_if_timed();

    // Only working-set alphas can have changed, so adding their differences keeps the sums current
    // without a pass over all examples. This loop must finish before the next one, which compares
    // complete sums with the cost.
    for (int32_t k = 0; work.working_set[k] >= 0; k++) {
      const int32_t j = work.working_set[k];
      alpha_slack[docs[j]->slack_index] += alphas[j] - work.alphas_old[j];
    }
    for (int32_t k = 0; work.working_set[k] >= 0; k++) {
      const int32_t j = work.working_set[k];
      const int32_t s = docs[j]->slack_index;
      // An i-step bounds each variable by the room its set had beforehand, so two members can
      // overshoot together. With cost 10, a sum of 7 and two alphas of 2, each may rise to 5,
      // which makes the sum 13; the first member then gives back the excess of 3 and ends at 2. A
      // member smaller than the excess drops to 0 and leaves the rest to the next one of its set.
      if (alpha_slack[s] > cost) {
        const double excess = alpha_slack[s] - cost;
        if (excess > alphas[j]) {
          alpha_slack[s] -= alphas[j];
          alphas[j] = 0;
        } else {
          alphas[j] -= excess;
          alpha_slack[s] = cost;
        }
      }
    }
    for (int32_t k = 0; work.active_list[k] >= 0; k++) {
      const int32_t i = work.active_list[k];
      // The bound for the next i-step is the example's own alpha plus the room left in its set:
      // with cost 10, a sum of 7 and an alpha of 2 it is 5. It must use the sums after the excess
      // was taken back.
      learn_parm->example_cost[i] = cost - alpha_slack[docs[i]->slack_index] + alphas[i];
    }
    model->bounded_sv_count = 0;
    for (size_t s = 0; s < slack_count; s++) {
      // Counts sets, not examples: a set is at its bound when its sum comes within bound_epsilon
      // of the cost.
      if (alpha_slack[s] > cost - learn_parm->bound_epsilon) model->bounded_sv_count++;
    }

    // Placed after the excess was taken back, since that changes alphas too; kernel_sum would
    // otherwise follow values that no longer hold.
    update_linear_component(docs, labels, work.active_list, alphas, work.alphas_old,
                            work.working_set, n, feature_count, kernel_parm, kernel_cache,
                            kernel_sum, work.kernel_row, work.weight_scratch);
    t[4] = now_if_timed();
    // The slacks depend on kernel_sum, so they are recomputed before the optimality check and the
    // next set selection read them.
    compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm,
                          slack, alpha_slack);
    const int32_t supvecnum =
        calculate_svm_model(docs, labels, no_flags, kernel_sum, alphas, work.alphas_old, rhs,
                            learn_parm, work.working_set, work.active_list, model);
    t[5] = now_if_timed();
    if (verbosity >= 3) {
      host::print("Objective function (over active variables): %.16f\n",
                  compute_objective_function(alphas, kernel_sum, rhs, learn_parm->tube_epsilon,
                                             labels, work.active_list));
    }
    for (int32_t k = 0; work.working_set[k] >= 0; k++) {
      work.alphas_old[work.working_set[k]] = alphas[work.working_set[k]];
    }

    retrain = check_optimality_sharedslack(docs, model, labels, alphas, kernel_sum, rhs, slack,
                                           alpha_slack, n, learn_parm, max_violation_out,
                                           target_epsilon, &misclassified, work.active_list,
                                           work.last_suboptimal, iteration, kernel_parm);
    t[6] = now_if_timed();
    add_times(timing, t);

    if (*max_violation_out < best) {
      best = *max_violation_out;
      best_iteration = iteration;
    }
    if (stalled(iteration, best_iteration, learn_parm)) {
      terminate = true;
      retrain = 0;
      print_stall_warning();
    }
    bool noshrink = false;
    if (retrain == 0 && inactive_count >= 1 && (learn_parm->skip_final_check == 0 || linear)) {
      print_final_check_start(linear);
      const double start = now_if_timed();
      reactivate_inactive_examples(labels, no_flags, alphas, shrink, kernel_sum, rhs, n,
                                   feature_count, iteration, learn_parm, no_flags, docs,
                                   kernel_parm, kernel_cache, model, work.kernel_row,
                                   work.weight_scratch, max_violation_out);
      active_count = compute_index(shrink->active, n, work.active_list);
      inactive_count = n - active_count;
      // The slacks were last computed over the shorter active list. They are renewed here so that
      // the check below judges the reactivated examples with current values.
      compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm,
                            slack, alpha_slack);
      // Called for the violation it writes; its return value is not used, because retrain is set
      // from that violation a few lines below.
      check_optimality_sharedslack(docs, model, labels, alphas, kernel_sum, rhs, slack, alpha_slack,
                                   n, learn_parm, max_violation_out, target_epsilon, &misclassified,
                                   work.active_list, work.last_suboptimal, iteration, kernel_parm);
      if (verbosity >= 2) timing->final_time += get_runtime() - start;
      best = *max_violation_out;
      best_iteration = iteration;
      retrain = *max_violation_out > learn_parm->kt_epsilon;
      noshrink = true;
      print_final_check_end(linear, inactive_count);
    }

    // The return value is dropped because no further stage waits for the target here; retrain
    // alone tells the loop whether to go on.
    lower_tolerance(learn_parm, *max_violation_out, target_epsilon, &retrain, &noshrink);
    print_result_line(supvecnum, model, *max_violation_out);
    if (!noshrink && iteration % 10 == 0) {
      active_count =
          shrink_and_reorganize(work, docs, learn_parm, shrink, kernel_parm, kernel_cache,
                                iteration, n, active_count, alphas, no_flags, supvecnum);
      inactive_count = n - active_count;
    }
    iteration++;
  } while (retrain != 0 && !terminate);

  my_free(slack);
  my_free(alpha_slack);
  my_free(no_flags);
  my_free(eq_exclude);
  // As in the other loop, learn_parm leaves with the target tolerance, not with the last working
  // value.
  learn_parm->kt_epsilon = target_epsilon;
  model->max_violation = *max_violation_out;
  return iteration;
}
