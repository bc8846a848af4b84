// The 1-slack cutting-plane learner:
//   min 1/2 |w|^2 + C xi  s.t.  w . (1/n) sum_i dPsi_i(ybar_i) >= (1/n) sum_i loss_i(ybar_i) - xi
// for all joint outputs (ybar_1..ybar_n). Every iteration adds the most violated
// joint constraint when it is violated by more than epsilon and re-solves the
// dual over the working set, all constraints sharing slack_index 1.
//
// Invariants: alpha, alphahist, cset.lhs and cset.rhs have cset.count entries
// and move together; sm->svm_model is the current model, whose support vectors
// are working-set constraints (never pruned: their alpha is non-zero at the
// latest solve). Types 3 and 4 keep every constraint's gram_index in the Gram
// matrix that kparm->gram_matrix points to. With a linear kernel the searches,
// the plain form's joint sum and the cache update run on a team of threads
// (parallel_searches.h) with the serial path's bits; everything else runs on
// the calling thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "host/host_io.h"
#include "svm/dense_matrix.h"
#include "svm/kernel.h"
#include "svm/learn_optimization.h"
#include "svm/learner_common.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm_struct/classifier.h"
#include "svm_struct/constraint_cache.h"
#include "svm_struct/parallel_searches.h"
#include "svm_struct/struct_learners.h"
#include "svm_struct/working_set_qp.h"

namespace {

struct one_slack_times {
  double total = 0, init = 0, opt = 0, kernel = 0, viol = 0, psi = 0;
  double cacheupdate = 0, cacheconst = 0, cacheadd = 0, cachesum = 0;
};

// Everything one run keeps between its steps; the steps below share it.
struct one_slack_run {
  sample training_set{};
  struct_learn_parm* sparm = nullptr;
  learn_parm* lparm = nullptr;
  kernel_parm* kparm = nullptr;
  structmodel* sm = nullptr;
  int32_t n = 0;
  int32_t batch = 0;  // examples searched per cached-form partial pass
  int32_t size_psi = 0;
  double C = 0;
  bool gram = false;         // types 3 and 4: the decomposition reads the Gram matrix
  bool dense = false;        // the dense working-set solve (which reads it too)
  bool keep_gram = false;    // a Gram matrix of the working set is kept
  bool cached_form = false;  // type 4: constraint cache
  bool linear = false;
  bool warm_start = false;

  constset cset{0, nullptr, nullptr};
  double* alpha = nullptr;
  int32_t* alphahist = nullptr;  // last-active solve per constraint; -1: never removed
  model* svm_model = nullptr;    // the current model, also sm->svm_model
  ccache* cache = nullptr;
  double* lhs_n = nullptr;             // dense sum of one iteration's differences (linear kernels)
  int32_t* order = nullptr;            // random example order of partial passes, or null
  int32_t* example_classes = nullptr;  // class (from 0) each example's search chose
  // The threaded plain form's per-example results: class (from 1), loss, scale.
  std::vector<int32_t> chosen;
  std::vector<double> losses, scales, shares;
  search_team* team = nullptr;              // the run's threads
  JointExamples* parts = nullptr;           // examples in parts, which search themselves
  std::unique_ptr<packed_examples> packed;  // the threaded form's copy of the features

  double epsilon = 100.0;         // best violation of a non-cached constraint
  double cached_epsilon = 100.0;  // the same for cached constraints
  double estimated_epsilon = 0;   // running estimate of the full joint violation (type 4)
  int32_t iterations = 0, constraints_added = 0, argmax_count = 0, solves = 0;
  int32_t next_example = 0;  // where the next partial pass continues
  one_slack_times rt;
};

// The joint constraint of one iteration.
struct joint_constraint {
  svector* lhs = nullptr;  // owned until it joins the working set
  double rhs = 0;
  double margin = 0;     // its decision value on the current model
  double violation = 0;  // rhs - margin, as the form that found it sums it
  bool cached = false;   // built from the cache without a full pass
};

double elapsed_since(double start) {
  return std::max(get_runtime() - start, 0.0);
}

// A timer start that costs nothing below struct_verbosity 2.
double detail_start() {
  return struct_verbosity >= 2 ? get_runtime() : 0;
}

void add_detail_time(double* total, double start) {
  if (struct_verbosity >= 2) *total += elapsed_since(start);
}

model* new_model() {
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  return m;
}

// Solves the dual over the working set into a fresh model with the SVM core's
// decomposition; types 3 and 4 read the kernel from the Gram matrix.
model* solve_working_set(constset* cset, double* alpha, int32_t size_psi, learn_parm* lparm,
                         kernel_parm* kparm, bool gram) {
  model* m = new_model();
  const int32_t kernel_type = kparm->kernel_type;
  if (gram) kparm->kernel_type = GRAM;
  svm_learn_optimization(cset->lhs, cset->rhs, cset->count, size_psi + 1, lparm, kparm, nullptr, m,
                         alpha);
  kparm->kernel_type = kernel_type;
  m->kernel_parm.kernel_type = kernel_type;
  add_weight_vector_to_linear_model(m);
  return m;
}

// The working set's dual as a dense problem: the Gram matrix from the kept one,
// or computed (only an observer asks for it without one).
WorkingSetDual working_set_problem(constset* cset, double C, kernel_parm* kparm) {
  const int32_t count = cset->count;
  WorkingSetDual problem;
  problem.m = count;
  problem.C = C;
  problem.rhs.assign(cset->rhs, cset->rhs + count);
  problem.gram.resize(static_cast<size_t>(count) * count);
  for (int32_t i = 0; i < count; i++) {
    for (int32_t j = 0; j < count; j++) {
      problem.gram[static_cast<size_t>(i) * count + j] =
          kparm->gram_matrix != nullptr
              ? kparm->gram_matrix->element[cset->lhs[i]->gram_index][cset->lhs[j]->gram_index]
              : kernel(kparm, cset->lhs[i], cset->lhs[j]);
    }
  }
  return problem;
}

// The same dual solved by the dense active-set method over the kept Gram
// matrix, from the current alphas (start). Should it stop short of its
// tolerance and of the decomposition's (kt_epsilon), the decomposition
// finishes from its point. The model is the one the decomposition builds: the
// constraints with non-zero alpha, no threshold.
model* solve_working_set_densely(const WorkingSetDual& problem, const std::vector<double>& start,
                                 constset* cset, double* alpha, int32_t size_psi, learn_parm* lparm,
                                 kernel_parm* kparm) {
  const int32_t count = cset->count;
  const WorkingSetSolution solution =
      solve_working_set_dual(problem, start, working_set_tolerance(problem), lparm->bound_epsilon);
  for (int32_t i = 0; i < count; i++) alpha[i] = solution.alpha[i];
  // Short of its own tolerance (degenerate sets can cycle at the rounding
  // level), the point still serves when it meets the decomposition's.
  if (!solution.converged && !(solution.max_violation <= lparm->kt_epsilon)) {
    return solve_working_set(cset, alpha, size_psi, lparm, kparm, true);
  }

  model* m = new_model();
  init_learner_model(m, count, size_psi + 1, kparm);
  double sum = 0;
  for (int32_t i = 0; i < count; i++) {
    cset->lhs[i]->doc_index = i;
    sum += alpha[i];
    if (alpha[i] > 0) {
      m->support_vectors[m->sv_count] = cset->lhs[i];
      m->alpha[m->sv_count] = alpha[i];
      m->sv_position[i] = m->sv_count;
      m->sv_count++;
    }
  }
  m->bounded_sv_count = sum > lparm->slack_cost - lparm->bound_epsilon ? 1 : 0;
  m->max_violation = solution.max_violation;
  add_weight_vector_to_linear_model(m);
  return m;
}

model* resolve(one_slack_run& r) {
  const working_set_observer observe = r.sparm->observe_working_set;
  if (!r.dense && observe == nullptr) {
    return solve_working_set(&r.cset, r.alpha, r.size_psi, r.lparm, r.kparm, r.gram);
  }
  const WorkingSetDual problem = working_set_problem(&r.cset, r.lparm->slack_cost, r.kparm);
  const std::vector<double> start(r.alpha, r.alpha + r.cset.count);
  const auto started = std::chrono::steady_clock::now();
  model* m = r.dense ? solve_working_set_densely(problem, start, &r.cset, r.alpha, r.size_psi,
                                                 r.lparm, r.kparm)
                     : solve_working_set(&r.cset, r.alpha, r.size_psi, r.lparm, r.kparm, r.gram);
  if (observe != nullptr) {
    observe(problem, start, std::vector<double>(r.alpha, r.alpha + r.cset.count),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            r.sparm->observer_context);
  }
  return m;
}

void set_current_model(one_slack_run& r, model* m) {
  r.svm_model = m;
  r.sm->svm_model = m;
  r.sm->w = m->linear_weights;
}

// Checks the settings (the model's sizes are already set), solves the empty
// working set, applies the start weights and allocates the per-run arrays.
void set_up(one_slack_run& r, double* start_weights, int32_t start_length) {
  const double start = get_runtime();
  struct_learn_parm* sparm = r.sparm;
  learn_parm* lparm = r.lparm;
  kernel_parm* kparm = r.kparm;
  const int32_t n = r.n;
  r.size_psi = r.sm->size_psi;
  if (sparm->slack_norm == 2) {
    host::fatal("ERROR: The joint algorithm does not apply to L2 slack norm!");
  } else if (sparm->slack_norm != 1) {
    host::fatal("ERROR: Slack norm must be L1 or L2!");
  }
  lparm->slack_cost = r.C;
  lparm->shared_slack = 1;
  lparm->use_threshold = 0;

  r.cset = init_struct_constraints(r.training_set, r.sm, sparm);
  const auto count = static_cast<size_t>(r.cset.count);
  r.alpha = static_cast<double*>(my_malloc(sizeof(double) * count));
  r.alphahist = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * count));
  for (int32_t j = 0; j < r.cset.count; j++) {
    r.alpha[j] = 0;
    r.alphahist[j] = -1;
  }
  kparm->gram_matrix = nullptr;
  if (r.keep_gram) kparm->gram_matrix = init_kernel_matrix(&r.cset, kparm);

  lparm->kt_epsilon = 100.0;
  set_current_model(r, r.dense
                           ? resolve(r)
                           : solve_working_set(&r.cset, r.alpha, r.size_psi, lparm, kparm, false));
  if (start_weights != nullptr) {
    // The first iteration's searches and margins use these weights (linear
    // kernels); the first quadratic program replaces them.
    const int32_t length = std::min(start_length, r.svm_model->max_feature_index);
    for (int32_t i = 1; i <= length; i++) r.sm->w[i] = start_weights[i];
  }

  if (r.cached_form) {
    r.cache = create_constraint_cache(r.training_set, sparm, r.sm);
    for (int32_t i = 0; i < n; i++) {
      if (loss(r.training_set.examples[i].y, r.training_set.examples[i].y, sparm) != 0) {
        host::print("ERROR: Loss function returns non-zero value loss(y_%d,y_%d)\n", i, i);
        host::fatal("       W4 algorithm assumes that loss(y_i,y_i)=0 for all i.\n");
      }
    }
  }
  r.linear = kparm->kernel_type == LINEAR;
  r.lhs_n = r.linear ? create_nvector(r.size_psi) : nullptr;
  r.order = r.batch < n ? random_order(n) : nullptr;
  r.rt.init += elapsed_since(start);
  r.rt.total += r.rt.init;
  // Parts keep their examples' classes themselves.
  if (r.parts != nullptr) return;
  r.example_classes =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(std::max(n, 0))));
  for (int32_t i = 0; i < n; i++) r.example_classes[i] = 0;
}

// The slack of the working set, from the first constraint whose alpha is above
// the mean.
double working_set_slack(const one_slack_run& r) {
  if (r.cset.count == 0) return 0;
  double mean = 0;
  for (int32_t j = 0; j < r.cset.count; j++) mean += r.alpha[j];
  mean /= r.cset.count;
  for (int32_t j = 0; j < r.cset.count; j++) {
    if (r.alpha[j] > mean) {
      return std::max(0.0, r.cset.rhs[j] - classify_example(r.svm_model, r.cset.lhs[j]));
    }
  }
  return 0;
}

// Plain form, serial path (non-linear kernels, or output per search): every
// example's scaled difference vector, summed into one constraint in example
// order.
joint_constraint sum_of_searches(one_slack_run& r) {
  joint_constraint c;
  if (r.linear) clear_nvector(r.lhs_n, r.size_psi);
  for (int32_t i = 0; i < r.n; i++) {
    if ((i + 1) % kInterruptStride == 0) host::check_interrupt();
    svector* fydelta;
    double lossval;
    const label ybar =
        find_most_violated_constraint(&fydelta, &lossval, &r.training_set.examples[i], nullptr, r.n,
                                      r.sm, r.sparm, &r.rt.viol, &r.rt.psi, &r.argmax_count);
    r.example_classes[i] = ybar.class_number - 1;
    free_label(ybar);
    if (r.linear) {
      add_list_n_ns(r.lhs_n, fydelta, 1.0);
      free_svector(fydelta);
    } else {
      append_svector_list(fydelta, c.lhs);
      c.lhs = fydelta;
    }
    c.rhs += lossval;
  }
  if (r.linear) c.lhs = create_svector_n_r(r.lhs_n, r.size_psi, nullptr, 1.0, 1e-14);
  return c;
}

// Plain form, linear kernel, on the package's threads: the searches run in
// parallel into per-example arrays; the rhs is then summed in example order and
// the dense sum built class block by class block, so every value is the one
// sum_of_searches gives.
joint_constraint threaded_sum_of_searches(one_slack_run& r) {
  joint_constraint c;
  const int32_t n = r.n;
  if (!r.packed) r.packed = std::make_unique<packed_examples>(r.training_set);
  r.chosen.resize(static_cast<size_t>(n));
  r.losses.resize(static_cast<size_t>(n));
  r.scales.resize(static_cast<size_t>(n));
  r.shares.resize(static_cast<size_t>(n));
  const double t = detail_start();
  most_violated_classes(*r.team, *r.packed, nullptr, n, r.sm, r.sparm, r.chosen.data(),
                        r.losses.data(), r.shares.data(), n);
  add_detail_time(&r.rt.viol, t);
  // The shares l / n come from the threads; only the rhs's sum is serial.
  const double even = 1.0 / n;
  const bool rescaled = r.sparm->loss_type == 1;
  r.argmax_count += n;
  for (int32_t i = 0; i < n; i++) {
    r.example_classes[i] = r.chosen[i] - 1;
    r.scales[i] = rescaled ? r.shares[i] : even;
    c.rhs += r.shares[i];
  }
  clear_nvector(r.lhs_n, r.size_psi);
  add_joint_differences(*r.team, r.lhs_n, *r.packed, r.chosen.data(), r.scales.data(), r.sparm);
  c.lhs = create_svector_n_r(r.lhs_n, r.size_psi, nullptr, 1.0, 1e-14);
  return c;
}

// Plain form, examples in parts: each part's share of the constraint, added in
// part order. The search is recorded under the iteration's number; the parts
// keep the records of the working set's constraints.
joint_constraint sum_of_part_searches(one_slack_run& r) {
  joint_constraint c;
  std::vector<int32_t> live(static_cast<size_t>(r.cset.count));
  for (int32_t j = 0; j < r.cset.count; j++) live[j] = r.cset.lhs[j]->dual_slot;
  const double t = detail_start();
  c.rhs = r.parts->search(*r.team, r.sm, r.sparm, r.iterations, live, r.lhs_n);
  add_detail_time(&r.rt.viol, t);
  r.argmax_count += r.n;
  c.lhs = create_svector_n_r(r.lhs_n, r.size_psi, nullptr, 1.0, 1e-14);
  return c;
}

// Plain form: every example's most violated output, summed into one constraint,
// and its margin on the current model.
joint_constraint most_violated_joint_constraint(one_slack_run& r) {
  joint_constraint c = r.parts != nullptr                            ? sum_of_part_searches(r)
                       : r.linear && searches_can_run_threaded(r.sm) ? threaded_sum_of_searches(r)
                                                                     : sum_of_searches(r);
  doc* probe = create_example(r.cset.count, 0, 1, 1.0, c.lhs);
  c.margin = classify_example(r.svm_model, probe);
  free_example(probe, 0);
  c.violation = c.rhs - c.margin;
  return c;
}

// Cached form, partial pass: searches batch examples (more while the cache's
// constraint is not violated by epsilon beyond the working-set slack) and
// offers them to the cache. Returns the number searched; *estimated_violation
// (out) sums their head violations.
// Threaded partial passes: the searches of pass steps [*begin, *end), from step
// j on (all of the batch at once, then blocks while the pass goes on), into
// r.chosen. The model does not change during a pass.
void search_ahead(one_slack_run& r, int32_t j, int32_t start, int32_t* begin, int32_t* end) {
  const int32_t n = r.n;
  const int32_t count = j < r.batch ? r.batch - j : std::min(4 * kInterruptStride, n - j);
  std::vector<int32_t> indices(static_cast<size_t>(count));
  for (int32_t t = 0; t < count; t++) {
    const int32_t position = (start + j + t) % n;
    indices[t] = r.order != nullptr ? r.order[position] : position;
  }
  r.chosen.resize(indices.size());
  r.losses.resize(indices.size());
  if (!r.packed) r.packed = std::make_unique<packed_examples>(r.training_set);
  const double t = detail_start();
  most_violated_classes(*r.team, *r.packed, indices.data(), count, r.sm, r.sparm, r.chosen.data(),
                        r.losses.data());
  add_detail_time(&r.rt.viol, t);
  *begin = j;
  *end = j + count;
}

int32_t refresh_cache(one_slack_run& r, double slack, double* estimated_violation) {
  struct_learn_parm* sparm = r.sparm;
  const int32_t n = r.n;
  double violation = compute_violation_of_constraint_in_cache(r.cache, 0);
  *estimated_violation = 0;
  int32_t progress = 0;
  int32_t j = 0;
  const bool threaded = r.linear && searches_can_run_threaded(r.sm);
  const int32_t start = r.next_example;
  int32_t ahead_begin = 0, ahead_end = 0;
  const double t = detail_start();
  for (; j < r.batch || (j < n && violation - slack < sparm->epsilon); j++) {
    if ((j + 1) % kInterruptStride == 0) host::check_interrupt();
    if (struct_verbosity >= 1) print_percent_progress(&progress, n, 10, ".");
    r.next_example %= n;
    const int32_t i = r.order != nullptr ? r.order[r.next_example] : r.next_example;
    example* ex = &r.training_set.examples[i];
    svector* fydelta;
    double lossval;
    if (threaded) {
      if (j >= ahead_end) search_ahead(r, j, start, &ahead_begin, &ahead_end);
      r.argmax_count++;
      const label ybar{r.chosen[static_cast<size_t>(j - ahead_begin)], sparm->class_count, nullptr};
      scaled_difference(&fydelta, &lossval, ex, ybar, nullptr, n, r.sm, sparm, &r.rt.psi);
    } else {
      free_label(find_most_violated_constraint(&fydelta, &lossval, ex, nullptr, n, r.sm, sparm,
                                               &r.rt.viol, &r.rt.psi, &r.argmax_count));
    }
    violation += add_constraint_to_constraint_cache(r.cache, r.svm_model, i, fydelta, lossval,
                                                    0.0001 * sparm->epsilon / n, sparm->ccache_size,
                                                    &r.rt.cachesum);
    *estimated_violation += r.cache->lists[i]->violation;
    r.next_example++;
  }
  add_detail_time(&r.rt.cacheadd, t);
  return j;
}

// Moves the estimated epsilon towards what a pass over `searched` examples saw.
void update_estimated_epsilon(one_slack_run& r, double estimated_violation, int32_t searched,
                              double slack) {
  const int32_t n = r.n;
  const double share = static_cast<double>(searched) / n;
  if (searched > 0) estimated_violation *= static_cast<double>(n) / searched;
  r.estimated_epsilon = (1 - share) * r.estimated_epsilon + share * (estimated_violation - slack);
  if (struct_verbosity >= 1 && searched != n) {
    host::print("(upd=%5.1f%%,eps^=%.4f,eps*=%.4f)", 100.0 * share, estimated_violation - slack,
                r.estimated_epsilon);
  }
}

// Cached form: the cache's constraint when it is violated enough beyond the
// working-set slack, otherwise one built after a partial pass over the examples.
joint_constraint cached_joint_constraint(one_slack_run& r, double slack) {
  joint_constraint c;
  double t = detail_start();
  update_constraint_cache_for_model(r.cache, r.svm_model, r.team);
  add_detail_time(&r.rt.cacheupdate, t);
  c.violation = compute_violation_of_constraint_in_cache(r.cache, r.estimated_epsilon / 2);
  if (c.violation - slack > std::max(r.sparm->epsilon, r.estimated_epsilon / 10)) {
    t = detail_start();
    c.violation = find_most_violated_joint_constraint_in_cache(r.cache, r.estimated_epsilon / 2,
                                                               r.lhs_n, &c.lhs, &c.rhs);
    add_detail_time(&r.rt.cacheconst, t);
    c.cached = true;
  } else {
    double estimated_violation;
    const int32_t searched = refresh_cache(r, slack, &estimated_violation);
    c.cached = searched < r.n;
    t = detail_start();
    c.violation = find_most_violated_joint_constraint_in_cache(
        r.cache, c.cached ? r.estimated_epsilon / 2 : 0, r.lhs_n, &c.lhs, &c.rhs);
    add_detail_time(&r.rt.cacheconst, t);
    update_estimated_epsilon(r, estimated_violation, searched, slack);
  }
  c.margin = c.rhs - c.violation;
  return c;
}

// Appends the constraint to the working set and re-solves the dual with a
// precision set by the best violation so far; then prunes inactive constraints.
void add_constraint_and_resolve(one_slack_run& r, const joint_constraint& c, double ceps) {
  constset& cset = r.cset;
  const int32_t position = cset.count++;
  const auto count = static_cast<size_t>(cset.count);
  cset.lhs = static_cast<doc**>(my_realloc(cset.lhs, sizeof(doc*) * count));
  cset.rhs = static_cast<double*>(my_realloc(cset.rhs, sizeof(double) * count));
  r.alpha = static_cast<double*>(my_realloc(r.alpha, sizeof(double) * count));
  r.alphahist = static_cast<int32_t*>(my_realloc(r.alphahist, sizeof(int32_t) * count));
  doc* constraint = create_example(position, 0, 1, 1.0, c.lhs);
  if (r.parts != nullptr) {
    constraint->dual_slot = r.iterations;
  } else if (!r.cached_form) {
    // Type 4 iterations choose no class per example: their constraints carry none.
    const auto n = static_cast<size_t>(r.n);
    constraint->example_classes = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * n));
    std::memcpy(constraint->example_classes, r.example_classes, sizeof(int32_t) * n);
  }
  cset.lhs[position] = constraint;
  cset.rhs[position] = c.rhs;
  r.alpha[position] = 0;
  r.alphahist[position] = r.solves;
  r.constraints_added++;
  if (r.keep_gram) {
    const double t = detail_start();
    r.kparm->gram_matrix = update_kernel_matrix(r.kparm->gram_matrix, position, &cset, r.kparm);
    add_detail_time(&r.rt.kernel, t);
  }
  if (struct_verbosity >= 1) host::print("*");

  if (c.cached) {
    r.cached_epsilon = std::min(r.cached_epsilon, ceps);
    r.lparm->kt_epsilon = r.cached_epsilon / 2;
  } else {
    r.epsilon = std::min(r.epsilon, ceps);
    r.lparm->kt_epsilon = r.epsilon / 2;
    r.cached_epsilon = r.epsilon;
  }
  const double t = detail_start();
  free_model(r.svm_model, 0);
  set_current_model(r, resolve(r));
  r.solves++;
  add_detail_time(&r.rt.opt, t);
  for (int32_t j = 0; j < cset.count; j++) {
    if (r.alphahist[j] > -1 && r.alpha[j] != 0) r.alphahist[j] = r.solves;
  }
  if (struct_verbosity >= 3) host::print("Reducing working set...");
  remove_inactive_constraints(&cset, r.alpha, r.solves, r.alphahist, 50);
  if (struct_verbosity >= 3) host::print("done. ");
}

// One iteration: the working-set slack, the most violated joint constraint, and
// when it is violated by more than epsilon (or cached) a new solve. Returns
// ceps; *found (out) is the constraint found, its lhs no longer owned here.
double run_iteration(one_slack_run& r, joint_constraint* found) {
  const double slack = working_set_slack(r);
  const joint_constraint c =
      r.cached_form ? cached_joint_constraint(r, slack) : most_violated_joint_constraint(r);
  // The dense solve leaves the working set exactly optimal, so its slack can
  // meet the new constraint's; stored constraints keep single-precision
  // weights, which move their margins by about 1e-7 relative.
  const double allowance =
      r.dense ? 1e-6 * std::max({1.0, std::fabs(c.rhs), std::fabs(c.margin)}) : 0.000001;
  if (slack > c.rhs - c.margin + allowance) {
    host::print("\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
    host::print("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
    host::print("slack=%f, newslack=%f\n", slack, c.rhs - c.margin);
  }
  const double ceps = std::max(0.0, c.rhs - c.margin - slack);
  if (ceps > r.sparm->epsilon || c.cached) {
    add_constraint_and_resolve(r, c, ceps);
  } else {
    free_svector(c.lhs);
  }
  *found = c;
  found->lhs = nullptr;
  return ceps;
}

// |w| of the final model; M20: the start weights when no solve replaced them.
double weight_length(const one_slack_run& r) {
  if (r.warm_start && r.solves == 0) {
    double squared = 0;
    for (int32_t i = 1; i <= r.size_psi; i++) squared += r.sm->w[i] * r.sm->w[i];
    return std::sqrt(squared);
  }
  return r.linear ? model_length_n(r.svm_model) : model_length_s(r.svm_model);
}

void print_summary(one_slack_run& r, double ceps, double violation, double length) {
  const model* m = r.svm_model;
  const double C = r.C;
  double dual = 0, working_slack = 0;
  for (int32_t j = 0; j < r.cset.count; j++) {
    dual += r.alpha[j] * r.cset.rhs[j];
    working_slack =
        std::max(working_slack, r.cset.rhs[j] - classify_example(r.svm_model, r.cset.lhs[j]));
  }
  dual -= 0.5 * length * length;
  const double primal = 0.5 * length * length + C * violation;
  host::print("Final epsilon on KKT-Conditions: %.5f\n", std::max(ceps, m->max_violation));
  host::print("Upper bound on duality gap: %.5f\n", primal - dual);
  host::print("Dual objective value: dval=%.5f\n", dual);
  host::print("Primal objective value: pval=%.5f\n", primal);
  host::print("Total number of constraints in final working set: %i (of %i)\n", r.cset.count,
              r.constraints_added);
  host::print("Number of iterations: %d\n", r.iterations);
  host::print("Number of calls to 'find_most_violated_constraint': %d\n", r.argmax_count);
  host::print("Number of SV: %d \n", m->sv_count - 1);
  host::print("Norm of weight vector: |w|=%.5f\n", length);
  host::print("Value of slack variable (on working set): xi=%.5f\n", working_slack);
  host::print("Value of slack variable (global): xi=%.5f\n", violation);
  host::print("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
              length_of_longest_document_vector(r.cset.lhs, r.cset.count, r.kparm));
  const one_slack_times& rt = r.rt;
  if (struct_verbosity >= 2) {
    const double total = rt.total;
    host::print(
        "Runtime in cpu-seconds: %.2f (%.2f%% for QP, %.2f%% for kernel, %.2f%% for Argmax, "
        "%.2f%% for Psi, %.2f%% for init, %.2f%% for cache update, %.2f%% for cache const, "
        "%.2f%% for cache add (incl. %.2f%% for sum))\n",
        total / 100.0, 100.0 * rt.opt / total, 100.0 * rt.kernel / total, 100.0 * rt.viol / total,
        100.0 * rt.psi / total, 100.0 * rt.init / total, 100.0 * rt.cacheupdate / total,
        100.0 * rt.cacheconst / total, 100.0 * rt.cacheadd / total, 100.0 * rt.cachesum / total);
  } else {
    host::print("Runtime in cpu-seconds: %.2f\n", rt.total / 100.0);
  }
  if (r.cached_form) {
    int32_t cached = 0;
    for (int32_t i = 0; i < r.n; i++) {
      for (ccache_entry* e = r.cache->lists[i]; e != nullptr; e = e->next) cached++;
    }
    host::print("Final number of constraints in cache: %d\n", cached);
  }
}

// The caller keeps a copy of the model whose support vectors carry the classes
// their constraints chose; everything else of the run is released.
void hand_over_and_release(one_slack_run& r) {
  model* current = r.svm_model;
  structmodel* sm = r.sm;
  sm->svm_model = copy_model(current);
  sm->w = sm->svm_model->linear_weights;
  const auto n = static_cast<size_t>(r.n);
  for (int32_t i = 1; i < current->sv_count; i++) {
    sm->svm_model->support_vectors[i]->dual_slot = current->support_vectors[i]->dual_slot;
    const int32_t* classes = current->support_vectors[i]->example_classes;
    if (classes == nullptr) continue;
    auto* copy = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * n));
    std::memcpy(copy, classes, sizeof(int32_t) * n);
    sm->svm_model->support_vectors[i]->example_classes = copy;
  }
  free_model(current, 0);
  r.svm_model = nullptr;
  free_nvector(r.lhs_n);
  if (r.cache != nullptr) free_constraint_cache(r.cache);
  my_free(r.order);
  my_free(r.alpha);
  my_free(r.alphahist);
  for (int32_t j = 0; j < r.cset.count; j++) free_example(r.cset.lhs[j], 1);
  my_free(r.cset.lhs);
  my_free(r.cset.rhs);
  if (r.kparm->gram_matrix != nullptr) free_matrix(r.kparm->gram_matrix);
}

// The cutting-plane loop of one run, from set-up to hand-over.
void cutting_planes(one_slack_run& r, double* start_weights, int32_t start_length) {
  set_up(r, start_weights, start_length);

  double ceps = 0;
  joint_constraint last;
  do {
    host::check_interrupt();
    const double start = get_runtime();
    r.iterations++;
    if (struct_verbosity >= 1) host::print("Iter %i: ", r.iterations);
    ceps = run_iteration(r, &last);
    if (struct_verbosity >= 1) {
      host::print("(NumConst=%d, SV=%d, CEps=%.4f, QPEps=%.4f)\n", r.cset.count,
                  r.svm_model->sv_count - 1, ceps, r.svm_model->max_violation);
    }
    r.rt.total += elapsed_since(start);
    if (r.iterations >= r.lparm->stall_limit) break;
  } while (last.cached || ceps > r.sparm->epsilon ||
           finalize_iteration(ceps, 0, r.training_set, r.sm, r.cset, r.alpha, r.sparm));

  my_free(r.example_classes);
  r.example_classes = nullptr;
  const double length = weight_length(r);
  r.sm->primal_objective = 0.5 * length * length + r.C * last.violation;
  if (struct_verbosity >= 1) print_summary(r, ceps, last.violation, length);
  if (struct_verbosity >= 4) {
    printW(r.sm->w, r.size_psi + 1, r.n, r.lparm->slack_cost, r.svm_model->max_feature_index + 1);
  }
  r.sm->iterations = r.iterations;
  r.sm->constraints = r.cset.count;
  hand_over_and_release(r);
}

void learn_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm, kernel_parm* kparm,
                 structmodel* sm, int alg_type, double* start_weights, int32_t start_length) {
  one_slack_run r;
  r.training_set = sample;
  r.sparm = sparm;
  r.lparm = lparm;
  r.kparm = kparm;
  r.sm = sm;
  r.n = sample.n;
  r.C = sparm->C;
  r.batch = sparm->batch_size < 100 ? static_cast<int32_t>(r.n * sparm->batch_size / 100.0) : r.n;
  r.gram = alg_type == 3 || alg_type == 4;
  r.cached_form = alg_type == 4;
  r.dense = sparm->dense_working_set;
  r.keep_gram = r.gram || r.dense;
  r.warm_start = start_weights != nullptr;
  // The search work below needs size_psi.
  init_struct_model(sample, sm, sparm, lparm, kparm);
  // Only linear kernels have work for more threads than the caller's.
  const bool threaded = kparm->kernel_type == LINEAR && struct_verbosity <= 2;
  // A search scores every example against every class: size_psi steps each.
  const std::int64_t search_work = static_cast<std::int64_t>(r.n) * std::max(sm->size_psi, 1);
  search_team::run(threaded ? threads_for_work(search_work) : 1, [&](search_team& team) {
    r.team = &team;
    cutting_planes(r, start_weights, start_length);
  });
}

void learn_joint_parts(JointExamples& parts, struct_learn_parm* sparm, learn_parm* lparm,
                       kernel_parm* kparm, structmodel* sm, double* start_weights,
                       int32_t start_length) {
  if (kparm->kernel_type != LINEAR) host::fatal("examples in parts need a linear kernel.");
  one_slack_run r;
  r.training_set = sample{0, nullptr};
  r.sparm = sparm;
  r.lparm = lparm;
  r.kparm = kparm;
  r.sm = sm;
  r.n = parts.count();
  r.C = sparm->C;
  r.batch = r.n;
  r.dense = sparm->dense_working_set;
  r.keep_gram = r.dense;
  r.parts = &parts;
  r.warm_start = start_weights != nullptr;
  // As init_struct_model finds them in one sample.
  sparm->class_count = std::max(1, parts.highest_class());
  sparm->base_feature_count = std::max(0, parts.feature_count());
  sm->size_psi = sparm->base_feature_count * sparm->class_count;
  if (struct_verbosity > 0) {
    host::print("Training set properties: %d features, %d classes\n", sparm->base_feature_count,
                sparm->class_count);
  }
  if (struct_verbosity > 1) host::print("Size of Phi: %d\n", sm->size_psi);
  const std::int64_t search_work = static_cast<std::int64_t>(r.n) * std::max(sm->size_psi, 1);
  const bool here = parts.on_learner_threads() && struct_verbosity <= 2;
  search_team::run(here ? threads_for_work(search_work) : 1, [&](search_team& team) {
    r.team = &team;
    cutting_planes(r, start_weights, start_length);
  });
}

}  // namespace

void svm_learn_struct_joint_parts(JointExamples& parts, struct_learn_parm* sparm, learn_parm* lparm,
                                  kernel_parm* kparm, structmodel* sm, double* start_weights,
                                  int32_t start_length) {
  learn_joint_parts(parts, sparm, lparm, kparm, sm, start_weights, start_length);
}

void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type) {
  learn_joint(sample, sparm, lparm, kparm, sm, alg_type, nullptr, 0);
}

void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type,
                            double* start_weights, int const& start_length) {
  learn_joint(sample, sparm, lparm, kparm, sm, alg_type, start_weights, start_length);
}
