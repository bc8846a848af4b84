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

void print_stall_warning() {
  if (verbosity >= 1) {
    host::print("\nWARNING: Relaxing KT-Conditions due to slow progress! Terminating!\n");
  }
}

// The problem one loop call works on. The shared-slack loop knows no
// inconsistent or unlabelled examples: both point at zeros there.
struct loop_problem {
  doc** docs;
  int32_t* labels;
  int32_t n;
  int32_t feature_count;
  learn_parm* parm;
  kernel_parm* kernel;
  kernel_cache* cache;
  shrink_state* shrink;
  model* svm;
  int32_t* inconsistent;
  int32_t* unlabeled;
  double* alphas;
  double* kernel_sum;
  double* rhs;
  timing_profile* timing;
  double* max_violation;
  bool linear;
};

// What a loop carries from one iteration to the next.
struct loop_state {
  double target_epsilon = 0;  // the caller's tolerance; kt_epsilon works down to it
  double best = 999999999.0;  // the smallest violation so far, and when
  int32_t best_iteration = 1;
  int32_t iteration = 1;
  int32_t chosen_count = 0;
  int32_t active_count = 0;
  int32_t inactive_count = 0;
  int32_t misclassified = 0;
  int32_t retrain = 1;
  bool terminate = false;
};

// Start of both loops: tolerances, the cache clock, every example unchosen
// with its alpha remembered, the active list.
loop_state start_loop(const loop_problem& p, loop_work& work) {
  loop_state s;
  s.target_epsilon = p.parm->kt_epsilon;
  if (p.linear) p.parm->kt_epsilon = 2.0;
  p.parm->shrink_epsilon = 2.0;
  *p.max_violation = 1.0;
  p.parm->feature_count = p.feature_count;
  if (p.cache != nullptr) {
    p.cache->clock = 1;
    kernel_cache_reset_lru(p.cache);
  }
  for (int32_t i = 0; i < p.n; i++) {
    work.chosen[i] = 0;
    work.alphas_old[i] = p.alphas[i];
    work.last_suboptimal[i] = 1;
  }
  s.active_count = compute_index(p.shrink->active, p.n, work.active_list);
  s.inactive_count = p.n - s.active_count;
  clear_index(work.working_set);
  return s;
}

// Opens an iteration's selection; returns its start time.
double start_selection(const loop_problem& p, const loop_state& s) {
  start_iteration(p.cache, s.iteration);
  const double t = now_if_timed();
  if (verbosity >= 3) host::print("\nSelecting working set... ");
  if (p.parm->new_vars_per_qp > p.parm->qp_size_max) {
    p.parm->new_vars_per_qp = p.parm->qp_size_max;
  }
  return t;
}

// Every 101st iteration: new variables by a key that rotates through the examples.
void select_rotating(const loop_problem& p, loop_work& work, loop_state& s) {
  s.chosen_count += select_next_qp_subproblem_rand(
      p.labels, p.unlabeled, p.alphas, p.kernel_sum, p.rhs, p.n,
      minl(p.parm->qp_size_max - s.chosen_count, p.parm->new_vars_per_qp), p.parm, p.inconsistent,
      work.active_list, work.working_set, work.sel_value, work.sel_order, p.cache, work.sel_key,
      work.chosen, s.iteration);
}

// The alphas after the sub-problem become the ones the next update starts from.
void finish_model_update(const loop_problem& p, loop_work& work) {
  if (verbosity >= 3) {
    host::print("Objective function (over active variables): %.16f\n",
                compute_objective_function(p.alphas, p.kernel_sum, p.rhs, p.parm->tube_epsilon,
                                           p.labels, work.active_list));
  }
  for (int32_t k = 0; work.working_set[k] >= 0; k++) {
    work.alphas_old[work.working_set[k]] = p.alphas[work.working_set[k]];
  }
}

// How an iteration's optimality tests ended.
struct settled {
  bool noshrink;  // the active set must not shrink this iteration
  bool reached;   // kt_epsilon is at the caller's tolerance
};

// The tail both loops share after the optimality check: the stall limit, the
// final check of the shrunk examples once the active ones are optimal
// (recheck(s) re-derives what the loop keeps beside the gradient and sets the
// violation), the tolerance schedule and the result line.
template <typename Recheck>
settled settle_iteration(const loop_problem& p, loop_work& work, loop_state& s, int32_t supvecnum,
                         Recheck recheck) {
  learn_parm* parm = p.parm;
  if (*p.max_violation < s.best) {
    s.best = *p.max_violation;
    s.best_iteration = s.iteration;
  }
  if (static_cast<int64_t>(s.iteration) >
      static_cast<int64_t>(s.best_iteration) + parm->stall_limit) {
    s.terminate = true;
    s.retrain = 0;
    print_stall_warning();
  }
  bool noshrink = false;
  if (s.retrain == 0 && s.inactive_count >= 1 && (parm->skip_final_check == 0 || p.linear)) {
    print_final_check_start(p.linear);
    const double start = now_if_timed();
    reactivate_inactive_examples(p.labels, p.unlabeled, p.alphas, p.shrink, p.kernel_sum, p.rhs,
                                 p.n, p.feature_count, s.iteration, parm, p.inconsistent, p.docs,
                                 p.kernel, p.cache, p.svm, work.kernel_row, work.weight_scratch,
                                 p.max_violation);
    s.active_count = compute_index(p.shrink->active, p.n, work.active_list);
    s.inactive_count = p.n - s.active_count;
    recheck(s);
    if (verbosity >= 2) p.timing->final_time += get_runtime() - start;
    s.best = *p.max_violation;
    s.best_iteration = s.iteration;
    s.retrain = *p.max_violation > parm->kt_epsilon;
    noshrink = true;
    print_final_check_end(p.linear, s.inactive_count);
  }
  const bool reached =
      lower_tolerance(parm, *p.max_violation, s.target_epsilon, &s.retrain, &noshrink);
  print_result_line(supvecnum, p.svm, *p.max_violation);
  return settled{noshrink, reached};
}

// Every tenth iteration that may shrink: a shrink step.
void shrink_on_schedule(const loop_problem& p, loop_work& work, loop_state& s, const settled& done,
                        int32_t supvecnum) {
  if (done.noshrink || s.iteration % 10 != 0) return;
  s.active_count =
      shrink_and_reorganize(work, p.docs, p.parm, p.shrink, p.kernel, p.cache, s.iteration, p.n,
                            s.active_count, p.alphas, p.inconsistent, supvecnum);
  s.inactive_count = p.n - s.active_count;
}

int32_t finish_loop(const loop_problem& p, const loop_state& s) {
  p.parm->kt_epsilon = s.target_epsilon;
  p.svm->max_violation = *p.max_violation;
  return s.iteration;
}

// ---- the plain loop's own steps ----

void select_plain_working_set(const loop_problem& p, loop_work& work, loop_state& s,
                              bool heldout_iteration, int32_t heldout) {
  const int32_t q = p.parm->qp_size_max;
  s.chosen_count =
      age_working_set(work, s.chosen_count, q / minl(q, p.parm->new_vars_per_qp),
                      [&](int32_t j) { return p.inconsistent[j] != 0 || j == heldout; });
  if (heldout_iteration) {
    s.chosen_count = heldout_step(work, p.labels, p.inconsistent, p.alphas, p.n, p.parm, heldout);
  } else if (s.iteration % 101 != 0) {
    s.chosen_count =
        select_by_gradient(work, s.chosen_count, p.labels, p.unlabeled, p.alphas, p.kernel_sum,
                           p.rhs, p.n, p.parm, p.inconsistent, p.cache, p.linear);
  } else {
    select_rotating(p, work, s);
  }
}

// After a held-out step: unlabelled examples that were flagged leave the problem.
void release_flagged_unlabeled(const loop_problem& p) {
  for (int32_t i = 0; i < p.n; i++) {
    if (p.inconsistent[i] != 0 && p.unlabeled[i] != 0) {
      p.inconsistent[i] = 0;
      p.unlabeled[i] = 0;
      p.labels[i] = 0;
    }
  }
}

// The active set is optimal at the target: label the unlabelled examples by
// the model and optimise again over every example.
void transduction_step(const loop_problem& p, loop_work& work, loop_state& s, int32_t cycle) {
  for (int32_t i = 0; i < p.n; i++) p.shrink->active[i] = 1;
  s.active_count = compute_index(p.shrink->active, p.n, work.active_list);
  if (verbosity == 1) host::print("done\n");
  s.retrain = incorporate_unlabeled_examples(p.svm, p.labels, p.inconsistent, p.unlabeled, p.alphas,
                                             p.kernel_sum, p.n, p.parm, cycle);
  s.target_epsilon = p.parm->kt_epsilon;
  if (p.linear) p.parm->kt_epsilon = 1.0;
  s.inactive_count = 0;
  s.best = *p.max_violation;
  s.best_iteration = s.iteration;
}

// Optimal, with training errors to drop: flag them and optimise again.
void drop_inconsistent(const loop_problem& p, loop_state& s, int32_t* inconsistent_count) {
  if (verbosity >= 1) host::print(" Moving training errors to inconsistent examples...");
  if (p.parm->drop_inconsistent == 1) {
    s.retrain = identify_inconsistent(p.alphas, p.labels, p.unlabeled, p.n, p.parm,
                                      inconsistent_count, p.inconsistent);
  } else if (p.parm->drop_inconsistent == 2) {
    s.retrain = identify_misclassified(p.kernel_sum, p.labels, p.unlabeled, p.n, p.svm,
                                       inconsistent_count, p.inconsistent);
  } else if (p.parm->drop_inconsistent == 3) {
    s.retrain = identify_one_misclassified(p.kernel_sum, p.labels, p.unlabeled, p.n, p.svm,
                                           inconsistent_count, p.inconsistent);
  }
  if (s.retrain != 0 && p.linear) p.parm->kt_epsilon = 2.0;
  if (verbosity >= 1) {
    host::print("done.\n");
    if (s.retrain != 0) host::print(" Now %d inconsistent examples.\n", *inconsistent_count);
  }
}

// ---- the shared-slack loop's own steps ----

// The slack sets' sums of alphas and slacks, and the flags of a loop that has
// no inconsistent or unlabelled examples.
struct slack_sets {
  size_t count;
  double* slack;
  double* alpha_slack;  // sum of the alphas of each set
  int32_t* no_flags;
  int32_t* eq_exclude;  // a j-step's examples outside its set

  slack_sets(doc** docs, int32_t n, const double* alphas) {
    int32_t slack_max = 0;
    for (int32_t i = 0; i < n; i++) slack_max = maxl(slack_max, docs[i]->slack_index);
    count = static_cast<size_t>(slack_max) + 1;
    slack = allocate<double>(count);
    alpha_slack = allocate<double>(count);
    for (size_t s = 0; s < count; s++) slack[s] = alpha_slack[s] = 0;
    no_flags = allocate<int32_t>(count_of(n));
    eq_exclude = allocate<int32_t>(count_of(n));
    for (int32_t i = 0; i < n; i++) {
      no_flags[i] = 0;
      eq_exclude[i] = 0;
      alpha_slack[docs[i]->slack_index] += alphas[i];
    }
  }
  ~slack_sets() {
    my_free(slack);
    my_free(alpha_slack);
    my_free(no_flags);
    my_free(eq_exclude);
  }
  slack_sets(const slack_sets&) = delete;
  slack_sets& operator=(const slack_sets&) = delete;
};

// A j-step: every variable of one slack set, with that set's sum of alphas
// kept. Returns the sum.
double select_slack_set(const loop_problem& p, loop_work& work, loop_state& s, slack_sets& sets,
                        int32_t set) {
  for (int32_t k = 0; work.working_set[k] >= 0; k++) work.chosen[work.working_set[k]] = 0;
  clear_index(work.working_set);
  const double eq_target = sets.alpha_slack[set];
  for (int32_t i = 0; i < p.n; i++) {
    if (p.docs[i]->slack_index == set) {
      sets.eq_exclude[i] = 0;
      p.parm->example_cost[i] = p.parm->slack_cost;
    } else {
      sets.eq_exclude[i] = 1;
    }
  }
  const int32_t use_threshold = p.parm->use_threshold;
  p.parm->use_threshold = 1;
  s.chosen_count = select_next_qp_subproblem_grad(
      p.labels, sets.no_flags, p.alphas, p.kernel_sum, p.rhs, p.n, p.parm->qp_size_max, p.parm,
      sets.eq_exclude, work.active_list, work.working_set, work.sel_value, work.sel_order, p.cache,
      0, work.sel_key, work.chosen);
  p.parm->use_threshold = use_threshold;
  return eq_target;
}

// The shared-slack selection: the most violated slack set (a j-step) unless
// its violation is within kt_epsilon, else the gradient's variables (an
// i-step). Sets *j_step; returns a j-step's sum of alphas, else 0.
double select_shared_working_set(const loop_problem& p, loop_work& work, loop_state& s,
                                 slack_sets& sets, bool* j_step) {
  *j_step = false;
  if (s.iteration % 101 == 0) {
    select_rotating(p, work, s);
    return 0;
  }
  const int32_t q = p.parm->qp_size_max;
  double set_violation = 0;
  const int32_t set =
      select_next_qp_slackset(p.docs, p.labels, p.alphas, p.kernel_sum, sets.slack,
                              sets.alpha_slack, p.rhs, p.parm, work.active_list, &set_violation);
  if (set == 0 || s.iteration % 100 == 0 || p.parm->kt_epsilon > set_violation) {
    if (verbosity >= 2) host::print("(i-step)");
    s.chosen_count = age_working_set(work, s.chosen_count, q / minl(q, p.parm->new_vars_per_qp),
                                     [](int32_t) { return false; });
    s.chosen_count =
        select_by_gradient(work, s.chosen_count, p.labels, sets.no_flags, p.alphas, p.kernel_sum,
                           p.rhs, p.n, p.parm, sets.no_flags, p.cache, p.linear);
    return 0;
  }
  if (verbosity >= 2) host::print("(j-step on %d)", set);
  *j_step = true;
  return select_slack_set(p, work, s, sets, set);
}

// After the sub-problem: the sets' sums follow the working set's alphas, a set
// above slack_cost gives back its excess from them, and every active example's
// cost becomes the room left in its set.
void clip_slack_sets(const loop_problem& p, loop_work& work, slack_sets& sets) {
  const double cost = p.parm->slack_cost;
  for (int32_t k = 0; work.working_set[k] >= 0; k++) {
    const int32_t j = work.working_set[k];
    sets.alpha_slack[p.docs[j]->slack_index] += p.alphas[j] - work.alphas_old[j];
  }
  for (int32_t k = 0; work.working_set[k] >= 0; k++) {
    const int32_t j = work.working_set[k];
    const int32_t s = p.docs[j]->slack_index;
    if (sets.alpha_slack[s] > cost) {
      const double excess = sets.alpha_slack[s] - cost;
      if (excess > p.alphas[j]) {
        sets.alpha_slack[s] -= p.alphas[j];
        p.alphas[j] = 0;
      } else {
        p.alphas[j] -= excess;
        sets.alpha_slack[s] = cost;
      }
    }
  }
  for (int32_t k = 0; work.active_list[k] >= 0; k++) {
    const int32_t i = work.active_list[k];
    p.parm->example_cost[i] = cost - sets.alpha_slack[p.docs[i]->slack_index] + p.alphas[i];
  }
  p.svm->bounded_sv_count = 0;
  for (size_t s = 0; s < sets.count; s++) {
    if (sets.alpha_slack[s] > cost - p.parm->bound_epsilon) p.svm->bounded_sv_count++;
  }
}

int32_t check_shared_optimality(const loop_problem& p, loop_work& work, loop_state& s,
                                slack_sets& sets) {
  return check_optimality_sharedslack(p.docs, p.svm, p.labels, p.alphas, p.kernel_sum, p.rhs,
                                      sets.slack, sets.alpha_slack, p.n, p.parm, p.max_violation,
                                      s.target_epsilon, &s.misclassified, work.active_list,
                                      work.last_suboptimal, s.iteration, p.kernel);
}

}  // namespace

int32_t optimize_to_convergence(doc** docs, int32_t* labels, int32_t n, int32_t feature_count,
                                learn_parm* learn_parm, kernel_parm* kernel_parm,
                                kernel_cache* kernel_cache, shrink_state* shrink, model* model,
                                int32_t* inconsistent, int32_t* unlabeled, double* alphas,
                                double* kernel_sum, double* rhs, timing_profile* timing,
                                double* max_violation_out, int32_t heldout, int32_t mode) {
  const loop_problem p{docs,
                       labels,
                       n,
                       feature_count,
                       learn_parm,
                       kernel_parm,
                       kernel_cache,
                       shrink,
                       model,
                       inconsistent,
                       unlabeled,
                       alphas,
                       kernel_sum,
                       rhs,
                       timing,
                       max_violation_out,
                       kernel_parm->kernel_type == LINEAR};
  loop_work work(n, learn_parm->qp_size_max, feature_count, p.linear);
  loop_state s = start_loop(p, work);
  int32_t inconsistent_count = 0;
  bool any_unlabeled = false;
  for (int32_t i = 0; i < n; i++) {
    if (inconsistent[i] != 0) inconsistent_count++;
    if (unlabeled[i] != 0) any_unlabeled = true;
  }
  int32_t transduction_cycle = 0;
  s.retrain = mode == OPTIMIZE_HELDOUT ? RETRAIN_HELDOUT : 1;
  do {
    const bool heldout_iteration = s.retrain == RETRAIN_HELDOUT;
    double t[7] = {0, 0, 0, 0, 0, 0, 0};
    t[0] = start_selection(p, s);
    select_plain_working_set(p, work, s, heldout_iteration, heldout);
    if (verbosity >= 2) host::print(" %d vectors chosen\n", s.chosen_count);
    t[1] = now_if_timed();

    cache_working_set_rows(work, kernel_cache, docs, kernel_parm);
    t[2] = now_if_timed();
    if (!heldout_iteration) {
      optimize_svm(docs, labels, unlabeled, inconsistent, 0.0, work.chosen, work.active_list, model,
                   n, work.working_set, s.chosen_count, alphas, kernel_sum, rhs, learn_parm,
                   work.kernel_row, kernel_parm, &work.qp, &s.target_epsilon);
    }
    t[3] = now_if_timed();
    update_linear_component(docs, labels, work.active_list, alphas, work.alphas_old,
                            work.working_set, n, feature_count, kernel_parm, kernel_cache,
                            kernel_sum, work.kernel_row, work.weight_scratch);
    t[4] = now_if_timed();
    const int32_t supvecnum =
        calculate_svm_model(docs, labels, unlabeled, kernel_sum, alphas, work.alphas_old, rhs,
                            learn_parm, work.working_set, work.active_list, model);
    t[5] = now_if_timed();
    finish_model_update(p, work);
    if (heldout_iteration) release_flagged_unlabeled(p);

    s.retrain =
        check_optimality(model, labels, unlabeled, alphas, kernel_sum, rhs, n, learn_parm,
                         max_violation_out, s.target_epsilon, &s.misclassified, inconsistent,
                         work.active_list, work.last_suboptimal, s.iteration, kernel_parm);
    t[6] = now_if_timed();
    add_times(timing, t);

    const settled done = settle_iteration(p, work, s, supvecnum, [](loop_state&) {});
    if (done.reached && any_unlabeled) {
      transduction_step(p, work, s, transduction_cycle++);
    } else {
      shrink_on_schedule(p, work, s, done, supvecnum);
    }
    if (s.retrain == 0 && learn_parm->drop_inconsistent != 0) {
      drop_inconsistent(p, s, &inconsistent_count);
    }
    s.iteration++;
  } while (s.retrain != 0 && !s.terminate);
  return finish_loop(p, s);
}

int32_t optimize_to_convergence_sharedslack(doc** docs, int32_t* labels, int32_t n,
                                            int32_t feature_count, learn_parm* learn_parm,
                                            kernel_parm* kernel_parm, kernel_cache* kernel_cache,
                                            shrink_state* shrink, model* model, double* alphas,
                                            double* kernel_sum, double* rhs, timing_profile* timing,
                                            double* max_violation_out) {
  loop_work work(n, learn_parm->qp_size_max, feature_count, kernel_parm->kernel_type == LINEAR);
  // The structural learners' examples are their constraints, re-solved again
  // and again from the same few: their sub-problems' kernels are kept.
  kernel_memo memo(n);
  slack_sets sets(docs, n, alphas);
  const loop_problem p{docs,
                       labels,
                       n,
                       feature_count,
                       learn_parm,
                       kernel_parm,
                       kernel_cache,
                       shrink,
                       model,
                       sets.no_flags,
                       sets.no_flags,
                       alphas,
                       kernel_sum,
                       rhs,
                       timing,
                       max_violation_out,
                       kernel_parm->kernel_type == LINEAR};
  loop_state s = start_loop(p, work);
  compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm,
                        sets.slack, sets.alpha_slack);
  do {
    double t[7] = {0, 0, 0, 0, 0, 0, 0};
    t[0] = start_selection(p, s);
    bool j_step = false;
    const double eq_target = select_shared_working_set(p, work, s, sets, &j_step);
    if (verbosity >= 2) host::print(" %d vectors chosen\n", s.chosen_count);
    t[1] = now_if_timed();

    cache_working_set_rows(work, kernel_cache, docs, kernel_parm);
    t[2] = now_if_timed();
    {
      // A j-step keeps its set's sum of alphas: the sub-problem gets the
      // equality constraint for this one call.
      const int32_t use_threshold = learn_parm->use_threshold;
      if (j_step) learn_parm->use_threshold = 1;
      optimize_svm(docs, labels, sets.no_flags, sets.eq_exclude, eq_target, work.chosen,
                   work.active_list, model, n, work.working_set, s.chosen_count, alphas, kernel_sum,
                   rhs, learn_parm, work.kernel_row, kernel_parm, &work.qp, &s.target_epsilon,
                   &memo);
      learn_parm->use_threshold = use_threshold;
    }
    t[3] = now_if_timed();
    clip_slack_sets(p, work, sets);
    update_linear_component(docs, labels, work.active_list, alphas, work.alphas_old,
                            work.working_set, n, feature_count, kernel_parm, kernel_cache,
                            kernel_sum, work.kernel_row, work.weight_scratch);
    t[4] = now_if_timed();
    compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm,
                          sets.slack, sets.alpha_slack);
    const int32_t supvecnum =
        calculate_svm_model(docs, labels, sets.no_flags, kernel_sum, alphas, work.alphas_old, rhs,
                            learn_parm, work.working_set, work.active_list, model);
    t[5] = now_if_timed();
    finish_model_update(p, work);

    s.retrain = check_shared_optimality(p, work, s, sets);
    t[6] = now_if_timed();
    add_times(timing, t);

    const settled done = settle_iteration(p, work, s, supvecnum, [&](loop_state& state) {
      compute_shared_slacks(docs, labels, alphas, kernel_sum, rhs, work.active_list, learn_parm,
                            sets.slack, sets.alpha_slack);
      check_shared_optimality(p, work, state, sets);
    });
    shrink_on_schedule(p, work, s, done, supvecnum);
    s.iteration++;
  } while (s.retrain != 0 && !s.terminate);
  return finish_loop(p, s);
}
