// The n-slack cutting-plane learner:
//   min 1/2 |w|^2 + C sum_i xi_i  s.t.  w . (Psi(x_i, y_i) - Psi(x_i, ybar)) >= loss_i(ybar) - xi_i
// (slack rescaling scales the difference by the loss; the L2 slack norm adds
// xi_i^2 through one extra feature per example). Passes over the examples add
// every constraint violated by more than the working precision, which starts at
// 100 and halves down to epsilon; the dual is re-solved after
// new_constraint_limit new constraints and at the end of a pass.
//
// Invariants: alpha, alphahist, cset.lhs and cset.rhs have cset.count entries
// and move together; a constraint of example i has slack_index i + 1, owns its
// vectors and records in dual_slot the row-major position (example, class from 0).
#include <algorithm>
#include <cmath>

#include "host/host_io.h"
#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learn_optimization.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm_struct/struct_learners.h"

namespace {

struct n_slack_times {
  double total = 0, opt = 0, init = 0, psi = 0, viol = 0;
};

// Everything one run keeps between its steps; the steps below share it.
struct n_slack_run {
  sample training_set{};
  struct_learn_parm* sparm = nullptr;
  learn_parm* lparm = nullptr;
  kernel_parm* kparm = nullptr;
  structmodel* sm = nullptr;
  int32_t n = 0;
  int32_t size_psi = 0;
  int32_t feature_count = 0;  // size_psi + 1 + n: room for the L2 slack features
  double C = 0;
  double l2_scale = 0;  // weight of an L2 slack feature, 1 / sqrt(2 C)
  bool use_shrinking = false;
  bool l2_slack = false;

  int32_t* shrink_marks = nullptr;  // per example, the pass in which it last added nothing
  constset cset{0, nullptr, nullptr};
  double* alpha = nullptr;
  int32_t* alphahist = nullptr;  // last-active solve per constraint; -1: never removed
  model* svm_model = nullptr;    // the current model, also sm->svm_model

  double epsilon = 100.0;  // working precision
  int32_t tolerance = 0;   // constraints a pass may add and still end the precision step
  int32_t solves = 0, last_pruning = 0, pass = 0, active = 0, new_constraints = 0;
  int32_t constraints_added = 0, iterations = 0, argmax_count = 0;
  bool new_precision = false;  // the precision step's first solve is pending
  bool keep_going = false;     // one more pass is required
  double ceps = 0;             // largest violation beyond the slack in the current pass
  n_slack_times rt;
};

// The run times are printed only at struct_verbosity 1 and above; below it the
// clock (a system call per reading, several per example) is not read.
double clock_start() {
  return struct_verbosity >= 1 ? get_runtime() : 0;
}

double elapsed_since(double start) {
  if (struct_verbosity < 1) return 0;
  return std::max(get_runtime() - start, 0.0);
}

// A fresh model solved over the working set, with a fresh kernel cache for
// non-linear kernels.
model* solve_working_set(constset* cset, double* alpha, int32_t feature_count, learn_parm* lparm,
                         kernel_parm* kparm) {
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  kernel_cache* cache = nullptr;
  if (kparm->kernel_type != LINEAR) {
    cache = kernel_cache_init(std::max(cset->count, 1), lparm->cache_megabytes);
  }
  svm_learn_optimization(cset->lhs, cset->rhs, cset->count, feature_count, lparm, kparm, cache, m,
                         alpha);
  if (cache != nullptr) kernel_cache_cleanup(cache);
  add_weight_vector_to_linear_model(m);
  return m;
}

void set_current_model(n_slack_run& r, model* m) {
  r.svm_model = m;
  r.sm->svm_model = m;
  r.sm->w = m->linear_weights;
}

// Checks the slack norm, solves the empty working set and allocates the
// per-run arrays.
void set_up(n_slack_run& r) {
  const double start = clock_start();
  struct_learn_parm* sparm = r.sparm;
  learn_parm* lparm = r.lparm;
  init_struct_model(r.training_set, r.sm, sparm, lparm, r.kparm);
  const int32_t n = r.n;
  r.size_psi = r.sm->size_psi;
  r.shrink_marks =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(std::max(n, 0))));
  for (int32_t i = 0; i < n; i++) r.shrink_marks[i] = 0;

  if (sparm->slack_norm == 1) {
    lparm->slack_cost = r.C;
    lparm->shared_slack = 1;
  } else if (r.l2_slack) {
    lparm->slack_cost = 999999999999999.0;
    lparm->shared_slack = 0;
    if (r.kparm->kernel_type != LINEAR) {
      host::fatal("ERROR: Kernels are not implemented for L2 slack norm!");
    }
  } else {
    host::fatal("ERROR: Slack norm must be L1 or L2!");
  }
  r.l2_scale = 1 / std::sqrt(2 * r.C);

  r.tolerance = std::min(n / 3, n > 499 ? n / 100 : 5);
  lparm->use_threshold = 0;
  r.cset = init_struct_constraints(r.training_set, r.sm, sparm);
  const auto count = static_cast<size_t>(r.cset.count);
  r.alpha = static_cast<double*>(my_malloc(sizeof(double) * count));
  r.alphahist = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * count));
  for (int32_t j = 0; j < r.cset.count; j++) {
    r.alpha[j] = 0;
    r.alphahist[j] = -1;
  }
  r.feature_count = r.size_psi + 1 + n;
  lparm->kt_epsilon = 100.0;
  set_current_model(r, solve_working_set(&r.cset, r.alpha, r.feature_count, lparm, r.kparm));
  r.rt.init += elapsed_since(start);
  r.rt.total += r.rt.init;
}

// The decision value of a constraint, less its L2 slack feature.
double decision(const n_slack_run& r, doc* constraint) {
  double value = classify_example(r.svm_model, constraint);
  if (r.l2_slack) value -= r.sm->w[r.size_psi + constraint->slack_index] * r.l2_scale;
  return value;
}

// The slack of example i on the working set: its largest rhs - decision value.
double example_slack(const n_slack_run& r, int32_t i) {
  double slack = 0;
  for (int32_t j = 0; j < r.cset.count; j++) {
    if (r.cset.lhs[j]->slack_index == i + 1) {
      slack = std::max(slack, r.cset.rhs[j] - decision(r, r.cset.lhs[j]));
    }
  }
  return slack;
}

// Example i added nothing in this pass.
void shrink(n_slack_run& r, int32_t i) {
  if (r.shrink_marks[i] != r.pass) {
    r.active--;
    r.shrink_marks[i] = r.pass;
  }
}

// The vector the constraint of example i owns, made from the list fy (left to
// the caller): summed into one vector for linear kernels, with the L2 slack
// feature when there is one.
svector* constraint_vector(const n_slack_run& r, svector* fy, int32_t i) {
  if (r.kparm->kernel_type != LINEAR) return copy_svector(fy);
  svector* vector = add_list_ss(fy);
  if (r.l2_slack) {
    word slack_entry[] = {{r.size_psi + i + 1, static_cast<float>(r.l2_scale)}, {0, 0}};
    svector* slack_vector = create_svector(slack_entry, nullptr, 1.0);
    svector* with_slack = add_ss(vector, slack_vector);
    free_svector(slack_vector);
    free_svector(vector);
    vector = with_slack;
  }
  return vector;
}

// Appends the constraint of example i with its rhs and dual slot.
void append_constraint(n_slack_run& r, int32_t i, svector* vector, double rhs, int32_t dual_slot) {
  constset& cset = r.cset;
  const int32_t position = cset.count++;
  const auto count = static_cast<size_t>(cset.count);
  cset.lhs = static_cast<doc**>(my_realloc(cset.lhs, sizeof(doc*) * count));
  cset.rhs = static_cast<double*>(my_realloc(cset.rhs, sizeof(double) * count));
  r.alpha = static_cast<double*>(my_realloc(r.alpha, sizeof(double) * count));
  r.alphahist = static_cast<int32_t*>(my_realloc(r.alphahist, sizeof(int32_t) * count));
  cset.lhs[position] = create_example(position, 0, i + 1, 1.0, vector);
  cset.lhs[position]->dual_slot = dual_slot;
  cset.rhs[position] = rhs;
  r.alpha[position] = 0;
  r.alphahist[position] = r.solves;
  r.new_constraints++;
  r.constraints_added++;
}

// Searches example i's most violated output and adds its constraint when it is
// violated by more than the working precision beyond the example's slack.
// Returns false when the search found no output (the caller then skips the
// solve check for this example).
bool visit_example(n_slack_run& r, int32_t i) {
  struct_learn_parm* sparm = r.sparm;
  example* ex = &r.training_set.examples[i];
  r.argmax_count++;
  double t = clock_start();
  const label ybar = sparm->loss_type == 1
                         ? find_most_violated_constraint_slackrescaling(ex->x, ex->y, r.sm, sparm)
                         : find_most_violated_constraint_marginrescaling(ex->x, ex->y, r.sm, sparm);
  r.rt.viol += elapsed_since(t);
  if (empty_label(ybar)) {
    shrink(r, i);
    if (struct_verbosity >= 2) host::print("no-incorrect-found(%i) ", i);
    return false;
  }
  t = clock_start();
  svector* fy = psi(ex->x, ex->y, r.sm, sparm);
  svector* fybar = psi(ex->x, ybar, r.sm, sparm);
  r.rt.psi += elapsed_since(t);
  double lossval = loss(ex->y, ybar, sparm);
  if (r.l2_slack) lossval = std::sqrt(lossval);
  const double factor = sparm->loss_type == 1 ? lossval : 1.0;
  mult_svector_list(fy, factor);
  mult_svector_list(fybar, -factor);
  append_svector_list(fy, fybar);
  const double margin = lossval;

  const double slack = example_slack(r, i);
  doc* probe = create_example(r.cset.count, 0, i + 1, 1.0, fy);
  const double dist = classify_example(r.svm_model, probe);
  r.ceps = std::max(r.ceps, margin - dist - slack);
  if (slack > margin - dist + 0.0001) {
    host::print("\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
    host::print("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
    host::print("Ex %d: slack=%f, newslack=%f\n", i, slack, margin - dist);
  }
  if (dist + slack < margin - r.epsilon) {
    if (struct_verbosity >= 2) host::print("(%i,eps=%.2f) ", i, margin - dist - slack);
    append_constraint(r, i, constraint_vector(r, fy, i), margin,
                      ex->x.doc->doc_index * ybar.class_count + ybar.class_number - 1);
  } else {
    shrink(r, i);
  }
  free_example(probe, 0);
  free_svector(fy);
  free_label(ybar);
  return true;
}

// Re-solves the dual over the working set and marks the constraints that are
// active in it.
void resolve(n_slack_run& r) {
  const double t = clock_start();
  free_model(r.svm_model, 0);
  model* m = solve_working_set(&r.cset, r.alpha, r.feature_count, r.lparm, r.kparm);
  r.solves++;
  set_current_model(r, m);
  for (int32_t j = 0; j < r.cset.count; j++) {
    if (r.alphahist[j] > -1 && r.alpha[j] != 0) r.alphahist[j] = r.solves;
  }
  r.rt.opt += elapsed_since(t);
  r.new_constraints = 0;
  if (r.new_precision) {
    r.new_precision = false;
    if (r.epsilon <= r.sparm->epsilon) r.keep_going = true;
  }
}

// One visit of all examples, solving after every new_constraint_limit new
// constraints and at the last example.
void visit_examples(n_slack_run& r) {
  const int32_t n = r.n;
  for (int32_t i = 0; i < n; i++) {
    if ((i + 1) % kInterruptStride == 0) host::check_interrupt();
    const double example_start = clock_start();
    if (!r.use_shrinking || r.shrink_marks[i] != r.pass) {
      if (!visit_example(r, i)) continue;
    }
    if (r.new_constraints >= r.sparm->new_constraint_limit ||
        (r.new_constraints > 0 && i == n - 1) || (r.new_precision && i == n - 1)) {
      resolve(r);
    }
    r.rt.total += elapsed_since(example_start);
  }
}

// After a visit of all examples: the status line and pruning.
void pass_bookkeeping(n_slack_run& r) {
  const double start = clock_start();
  if (struct_verbosity >= 1) {
    host::print("(NumConst=%d, SV=%d, CEps=%.4f, QPEps=%.4f)\n", r.cset.count,
                r.svm_model->sv_count - 1, r.ceps, r.svm_model->max_violation);
  }
  if (struct_verbosity >= 2) host::print("Reducing working set...");
  remove_inactive_constraints(&r.cset, r.alpha, r.solves, r.alphahist,
                              std::max(50, r.solves - r.last_pruning));
  r.last_pruning = r.solves;
  if (struct_verbosity >= 2) host::print("done. (NumConst=%d)\n", r.cset.count);
  r.rt.total += elapsed_since(start);
}

// Sum over examples of their slack on the final working set.
double slack_sum(const n_slack_run& r) {
  const int32_t n = r.n;
  auto* slacks =
      static_cast<double*>(my_malloc(sizeof(double) * (static_cast<size_t>(std::max(n, 0)) + 1)));
  for (int32_t i = 0; i <= n; i++) slacks[i] = 0;
  for (int32_t j = 0; j < r.cset.count; j++) {
    if ((j + 1) % kInterruptStride == 0) host::check_interrupt();
    double& xi = slacks[r.cset.lhs[j]->slack_index];
    xi = std::max(xi, r.cset.rhs[j] - decision(r, r.cset.lhs[j]));
  }
  double sum = 0;
  for (int32_t i = 1; i <= n; i++) sum += slacks[i];
  my_free(slacks);
  return sum;
}

void print_summary(const n_slack_run& r, double slack_sum, double length) {
  const model* m = r.svm_model;
  double dual = 0;
  for (int32_t j = 0; j < r.cset.count; j++) dual += r.alpha[j] * r.cset.rhs[j];
  dual -= 0.5 * length * length;
  host::print("Final epsilon on KKT-Conditions: %.5f\n", std::max(r.epsilon, m->max_violation));
  host::print("Upper bound on duality gap: %.5f\n", r.sm->primal_objective - dual);
  host::print("Dual objective value: dval=%.5f\n", dual);
  host::print("Total number of constraints in final working set: %i (of %i)\n", r.cset.count,
              r.constraints_added);
  host::print("Number of iterations: %d\n", r.iterations);
  host::print("Number of calls to 'find_most_violated_constraint': %d\n", r.argmax_count);
  if (!r.l2_slack) {
    host::print("Number of SV: %d \n", m->sv_count - 1);
    host::print("Number of non-zero slack variables: %d (out of %d)\n", m->bounded_sv_count, r.n);
    host::print("Norm of weight vector: |w|=%.5f\n", length);
  } else {
    host::print("Number of SV: %d (including %d at upper bound)\n", m->sv_count - 1,
                m->bounded_sv_count);
    host::print("Norm of weight vector (including L2-loss): |w|=%.5f\n", length);
  }
  host::print("Norm. sum of slack variables (on working set): sum(xi_i)/n=%.5f\n", slack_sum / r.n);
  host::print("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
              length_of_longest_document_vector(r.cset.lhs, r.cset.count, r.kparm));
  const n_slack_times& rt = r.rt;
  host::print(
      "Runtime in cpu-seconds: %.2f (%.2f%% for QP, %.2f%% for Argmax, %.2f%% for Psi, "
      "%.2f%% for init)\n",
      rt.total / 100.0, 100.0 * rt.opt / rt.total, 100.0 * rt.viol / rt.total,
      100.0 * rt.psi / rt.total, 100.0 * rt.init / rt.total);
}

// The caller keeps a copy of the model whose support vectors carry their
// constraints' dual slots; everything else of the run is released.
void hand_over_and_release(n_slack_run& r) {
  structmodel* sm = r.sm;
  sm->svm_model = copy_model(r.svm_model);
  sm->w = sm->svm_model->linear_weights;
  for (int32_t i = 1; i < sm->svm_model->sv_count; i++) {
    doc* sv = sm->svm_model->support_vectors[i];
    if (sv->doc_index >= 0 && sv->doc_index < r.cset.count) {
      sv->dual_slot = r.cset.lhs[sv->doc_index]->dual_slot;
    }
  }
  free_model(r.svm_model, 0);
  r.svm_model = nullptr;
  my_free(r.alpha);
  my_free(r.alphahist);
  my_free(r.shrink_marks);
  for (int32_t j = 0; j < r.cset.count; j++) free_example(r.cset.lhs[j], 1);
  my_free(r.cset.lhs);
  my_free(r.cset.rhs);
}

}  // namespace

void svm_learn_struct(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                      kernel_parm* kparm, structmodel* sm, int alg_type) {
  n_slack_run r;
  r.training_set = sample;
  r.sparm = sparm;
  r.lparm = lparm;
  r.kparm = kparm;
  r.sm = sm;
  r.n = sample.n;
  r.C = sparm->C;
  r.use_shrinking = alg_type == 1;
  r.l2_slack = sparm->slack_norm == 2;
  set_up(r);

  // Precision steps; passes until a pass adds at most `tolerance` constraints;
  // with shrinking, visits until every example is shrunk.
  do {
    r.epsilon = std::max(r.epsilon * 0.49999999999, sparm->epsilon);
    r.new_precision = true;
    if (r.epsilon == sparm->epsilon) r.tolerance = 0;
    lparm->kt_epsilon = r.epsilon / 2;
    if (struct_verbosity >= 1) host::print("Setting current working precision to %g.\n", r.epsilon);
    int32_t pass_start_constraints;
    do {
      r.pass++;
      r.active = r.n;
      r.keep_going = false;
      pass_start_constraints = r.constraints_added;
      do {
        host::check_interrupt();
        r.iterations++;
        if (struct_verbosity >= 1) host::print("Iter %i (%d active): ", r.iterations, r.active);
        r.ceps = 0;
        visit_examples(r);
        pass_bookkeeping(r);
      } while (r.use_shrinking && r.active > 0);
    } while (r.constraints_added - pass_start_constraints > r.tolerance || r.keep_going);
  } while (r.epsilon > sparm->epsilon ||
           finalize_iteration(r.ceps, 0, sample, sm, r.cset, r.alpha, sparm));

  const double slacks = slack_sum(r);
  const double length = model_length_s(r.svm_model);
  sm->primal_objective = 0.5 * length * length + r.C * (slacks + r.n * r.ceps);
  if (struct_verbosity >= 1) print_summary(r, slacks, length);
  if (struct_verbosity >= 4) {
    printW(sm->w, r.size_psi + 1, r.n, lparm->slack_cost, r.svm_model->max_feature_index + 1);
  }
  sm->iterations = r.iterations;
  sm->constraints = r.cset.count;
  hand_over_and_release(r);
}
