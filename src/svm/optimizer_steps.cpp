// The steps of the decomposition loops: working-set selection, the sub-problem,
// the gradient and model updates, the optimality tests and the inconsistent
// examples (problem and invariants in optimizer_steps.h).
#include "svm/optimizer_steps.h"

#include <cmath>
#include <limits>
#include <vector>

#include "host/host_io.h"
#include "svm/kernel.h"
#include "svm/sparse_vector.h"

namespace {

// Carries out the steps of a decomposition iteration over index lists that end in -1. A selection
// function appends examples to the working set, optimize_svm solves the small quadratic program
// over them and stores the new alphas, update_linear_component brings kernel_sum up to date, and
// calculate_svm_model then adjusts the support vectors and b. The last two compare alphas with
// alphas_old, so the old values must survive until both have run. The optimality checks come after
// them, since they read the new kernel_sum and b; with shared slacks, compute_shared_slacks
// supplies the slack values.
int32_t index_length(const int32_t* list) {
  int32_t length = 0;
  while (list[length] >= 0) length++;
  return length;
}

// The value y (eps - y c + y kernel_sum) that gradient selection ranks by.
double gradient_value(int32_t i, int32_t* labels, double* kernel_sum, double* rhs, double eps) {
  const double y = labels[i];
  // For labels of 1 and -1 this equals y eps - rhs + kernel_sum. With y = -1, eps = -1, rhs = 0
  // and kernel_sum = 0.5 it gives 1.5.
  return y * (eps - y * rhs[i] + y * kernel_sum[i]);
}

// The two passes shared by both selections. `direction` is +1 for the pass that
// may move an example's alpha against its label, -1 for the mirrored pass.
bool qualifies(int32_t i, double direction, int32_t* labels, double* alphas, learn_parm* learn_parm,
               int32_t* inconsistent, int32_t* chosen) {
  const double y = labels[i];
  const double epsilon_a = learn_parm->bound_epsilon;
  // With direction 1, a positive example at zero is dropped, because this pass would lower its
  // alpha; with direction -1 the same holds for a negative example.
  if (alphas[i] <= epsilon_a && -direction * y < 0) return false;
  // The mirrored case at the upper bound: direction 1 drops a negative example whose alpha is
  // already at its cost, direction -1 a positive one.
  if (alphas[i] >= learn_parm->example_cost[i] - epsilon_a && -direction * y > 0) return false;
  // chosen keeps the second pass from taking an example that the first one took. Examples with
  // label 0 and inconsistent ones stay out of the sub-problem.
  return chosen[i] == 0 && labels[i] != 0 && inconsistent[i] == 0;
}

// Appends the best count/2 candidates (in sel_key/sel_value) while fewer than
// `limit` examples are new.
void take_best(int32_t candidates, int32_t count, int32_t limit, int32_t* working_set,
               int32_t start, int32_t* added, double* sel_value, int32_t* sel_order,
               int32_t* sel_key, int32_t* chosen, kernel_cache* cache) {
  // Each pass adds at most half, rounded down: a count of 5 gives 2 per pass and 4 in all. A pass
  // that finds too few candidates is not made up for by the other.
  const int32_t half = count / 2;
  select_top_n(sel_value, candidates, sel_order, half);
  const int32_t taken = candidates < half ? candidates : half;
  for (int32_t j = 0; j < taken && *added < limit; j++) {
    // sel_order holds positions among the candidates; sel_key turns them into example numbers.
    const int32_t i = sel_key[sel_order[j]];
    // The flag stays set after selection, and compute_matrices_for_optimization uses it to tell
    // the working set from the rest.
    chosen[i] = 1;
    working_set[start + *added] = i;
    (*added)++;
    kernel_cache_touch(cache, i);
  }
}

void flag_inconsistent(int32_t i, int32_t* inconsistent_count, int32_t* inconsistent) {
  // The callers skip examples already flagged, so the count rises once per example.
  inconsistent[i] = 1;
  (*inconsistent_count)++;
  if (verbosity >= 3) host::print("inconsistent(%d)..", i);
}

}  // namespace

// Lists the positions of the non-zero flags in ascending order: flags 0, 1, 1 give 1, 2 and then
// the end marks. Returns the number of positions without the marks.
int32_t compute_index(int32_t* flags, int32_t n, int32_t* list) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; i++) {
    if (flags[i]) list[count++] = i;
  }
  // The list must have room for four entries beyond the count; the loops here stop at the first
  // -1.
  for (int32_t k = 0; k < 4; k++) list[count + k] = -1;
  return count;
}

void clear_index(int32_t* list) {
  list[0] = -1;
}

// Finds the end by walking the list, so the list must already be terminated and have one free
// place after its end mark.
void add_to_index(int32_t* list, int32_t example) {
  const int32_t length = index_length(list);
  list[length] = example;
  list[length + 1] = -1;
}

void select_top_n(double* values, int32_t count, int32_t* order, int32_t k) {
  // With k = 0 the comparison further down would read order[-1].
  if (k < 1) return;
  // Insertion keeping the largest first; a newcomer passes only strictly
  // smaller values, so equal values keep the earlier index first.
  auto insert = [&](int32_t i, int32_t last) {
    // Position last is free or holds the entry to give up, so shifting from there drops the
    // smallest when the list is full. For values 3, 9, 5 and k = 2 the order goes from 0 to 1, 0
    // and then to 1, 2.
    int32_t j = last;
    while (j > 0 && values[order[j - 1]] < values[i]) {
      order[j] = order[j - 1];
      j--;
    }
    order[j] = i;
  };
  const int32_t first = count < k ? count : k;
  for (int32_t i = 0; i < first; i++) insert(i, i);
  for (int32_t i = k; i < count; i++) {
    // Once k entries are held, order[k - 1] is the smallest of them, so one comparison rejects
    // most of a long list without shifting.
    if (values[i] > values[order[k - 1]]) insert(i, k - 1);
  }
}

int32_t select_next_qp_subproblem_grad(int32_t* labels, int32_t* /*unlabeled*/, double* alphas,
                                       double* kernel_sum, double* rhs, int32_t /*n*/,
                                       int32_t count, learn_parm* learn_parm, int32_t* inconsistent,
                                       int32_t* active_list, int32_t* working_set,
                                       double* sel_value, int32_t* sel_order, kernel_cache* cache,
                                       int32_t cached_only, int32_t* sel_key, int32_t* chosen) {
  // New examples go after those already in the working set; a caller that wants a fresh set has to
  // clear the list first.
  const int32_t start = index_length(working_set);
  const double eps = learn_parm->tube_epsilon;
  int32_t added = 0;
  for (const double direction : {1.0, -1.0}) {
    int32_t candidates = 0;
    for (int32_t j = 0; active_list[j] >= 0; j++) {
      const int32_t i = active_list[j];
      // With cached_only, examples without a cached kernel row are passed over, so this call may
      // add fewer examples or none; without a cache the filter has no effect.
      if (cached_only && cache != nullptr && !kernel_cache_check(cache, i)) continue;
      if (!qualifies(i, direction, labels, alphas, learn_parm, inconsistent, chosen)) continue;
      sel_key[candidates] = i;
      // The sign turns the second pass round: the first takes the largest gradient values, the
      // second the smallest. Values 2, -3 and 0.5 rank as 2, 0.5, -3 and then as -3, 0.5, 2,
      // before the bound tests.
      sel_value[candidates] = direction * gradient_value(i, labels, kernel_sum, rhs, eps);
      candidates++;
    }
    // The first pass may fill only half of the places, which leaves room for examples that move
    // the opposite way.
    const int32_t limit = direction > 0 ? count / 2 : count;
    take_best(candidates, count, limit, working_set, start, &added, sel_value, sel_order, sel_key,
              chosen, cache);
  }
  // Written even when nothing was added, so the list stays terminated. It needs one place beyond
  // the last example.
  working_set[start + added] = -1;
  return added;
}

int32_t select_next_qp_subproblem_rand(int32_t* labels, int32_t* /*unlabeled*/, double* alphas,
                                       double* /*kernel_sum*/, double* /*rhs*/, int32_t n,
                                       int32_t count, learn_parm* learn_parm, int32_t* inconsistent,
                                       int32_t* active_list, int32_t* working_set,
                                       double* sel_value, int32_t* sel_order, kernel_cache* cache,
                                       int32_t* sel_key, int32_t* chosen, int32_t iteration) {
  // Works as the gradient selection does, with the same bound tests and two passes, but ranks
  // without looking at kernel_sum and does not ask for cached rows.
  const int32_t start = index_length(working_set);
  int32_t added = 0;
  for (const double direction : {1.0, -1.0}) {
    int32_t candidates = 0;
    for (int32_t j = 0; active_list[j] >= 0; j++) {
      const int32_t i = active_list[j];
      if (!qualifies(i, direction, labels, alphas, learn_parm, inconsistent, chosen)) continue;
      sel_key[candidates] = i;
      // Rotates the preference through the examples from one call to the next.
      sel_value[candidates] = static_cast<double>((iteration + i) % n);
      candidates++;
    }
    const int32_t limit = direction > 0 ? count / 2 : count;
    take_best(candidates, count, limit, working_set, start, &added, sel_value, sel_order, sel_key,
              chosen, cache);
  }
  working_set[start + added] = -1;
  return added;
}

// Looks for the slack set with the worst violation among constraints that carry alpha, and returns
// its slack index. When nothing qualifies it returns 0 with a violation of 0, so the violation has
// to be read to tell that from a real set 0.
int32_t select_next_qp_slackset(doc** docs, int32_t* labels, double* alphas, double* kernel_sum,
                                double* slack, double* alpha_slack, double* rhs,
                                learn_parm* learn_parm, int32_t* active_list,
                                double* violation_out) {
  const double full = learn_parm->slack_cost - learn_parm->bound_epsilon;
  const double eps = learn_parm->tube_epsilon;
  int32_t best = 0;
  double best_violation = 0;
  for (int32_t j = 0; active_list[j] >= 0; j++) {
    const int32_t i = active_list[j];
    const int32_t s = docs[i]->slack_index;
    // Only sets whose alpha sum has reached slack_cost, within bound_epsilon, are considered, and
    // in them only constraints with a positive alpha.
    if (alpha_slack[s] < full || alphas[i] <= learn_parm->bound_epsilon) continue;
    const double dist = labels[i] * kernel_sum[i] + slack[s];
    // With eps = -1 and rhs = 0 the target is 1. A constraint with positive alpha should meet its
    // target exactly, so a dist of 1.4 counts as a violation of 0.4.
    const double target = -(eps - labels[i] * rhs[i]);
    if (dist > target && dist - target > best_violation) {
      best_violation = dist - target;
      best = s;
    }
  }
  *violation_out = best_violation;
  return best;
}

kernel_memo::kernel_memo(int32_t n)
    : n_(n > 0 && n <= kMaxExamples ? n : 0), rows_(static_cast<size_t>(n_)) {}

double kernel_memo::get(kernel_parm* kernel_parm, doc** docs, int32_t i, int32_t j) {
  // Examples beyond the memo's range are still answered, only without being stored.
  if (i >= n_ || j >= n_) return kernel(kernel_parm, docs[i], docs[j]);
  std::vector<double>& row = rows_[static_cast<size_t>(i)];
  // A row is allocated when it is first asked for, and NaN marks the values not yet computed. The
  // key is the pair of indices alone, so one memo must not be used across different docs or kernel
  // parameters.
  if (row.empty()) row.assign(static_cast<size_t>(n_), std::numeric_limits<double>::quiet_NaN());
  double& value = row[static_cast<size_t>(j)];
  if (std::isnan(value)) value = kernel(kernel_parm, docs[i], docs[j]);
  return value;
}

void compute_matrices_for_optimization(doc** docs, int32_t* labels, int32_t* /*unlabeled*/,
                                       int32_t* eq_exclude, double eq_target, int32_t* chosen,
                                       int32_t* /*active_list*/, int32_t* working_set, model* model,
                                       double* alphas, double* kernel_sum, double* rhs,
                                       int32_t count, int32_t /*n*/, learn_parm* learn_parm,
                                       float* /*kernel_row*/, kernel_parm* kernel_parm,
                                       quadratic_program* qp, kernel_memo* memo) {
  const auto kernel_of = [&](int32_t a, int32_t b) {
    return memo != nullptr ? memo->get(kernel_parm, docs, a, b)
                           : kernel(kernel_parm, docs[a], docs[b]);
  };
  if (verbosity >= 3) {
    host::print(
        "Computing qp-matrices (type %d kernel [degree %d, rbf_gamma %f, coef_lin %f, coef_const "
        "%f])...",
        kernel_parm->kernel_type, kernel_parm->poly_degree, kernel_parm->rbf_gamma,
        kernel_parm->coef_lin, kernel_parm->coef_const);
  }
  const int32_t m = count;
  qp->num_vars = m;
  // The support vectors outside the sub-problem fix the equality's constant.
  qp->eq_const[0] = -eq_target;
  for (int32_t p = 1; p < model->sv_count; p++) {
    const int32_t e = model->support_vectors[p]->doc_index;
    // model->alpha already includes the label's sign, so it is added as it is. The model must
    // still match the alphas from before this step.
    if (!chosen[e] && !eq_exclude[e]) qp->eq_const[0] += model->alpha[p];
  }
  // With no equality constraint, eq_const and eq_coef are still filled in but num_eq is 0.
  qp->num_eq = learn_parm->use_threshold == 1 ? 1 : 0;

  // Filled completely before the next loop, because that loop also subtracts from entries j > i;
  // setting linear[i] inside it would wipe out what earlier rows had taken away.
  for (int32_t i = 0; i < m; i++) qp->linear[i] = kernel_sum[working_set[i]];
  for (int32_t i = 0; i < m; i++) {
    const int32_t wi = working_set[i];
    qp->eq_coef[i] = labels[wi];
    qp->lower[i] = 0;
    qp->upper[i] = learn_parm->example_cost[wi];
    const double kii = kernel_of(wi, wi);
    // Removes the example's own share. With K = 2, alpha = 0.5 and label 1, a kernel_sum of 1
    // drops to 0.
    qp->linear[i] -= kii * alphas[wi] * labels[wi];
    // No labels are needed on the diagonal, since their product is 1. The stride is m, the actual
    // number of variables, not the largest size allowed.
    qp->hessian[i * m + i] = kii;
    // kernel_sum counts the working set's own contributions: take them out.
    for (int32_t j = i + 1; j < m; j++) {
      const int32_t wj = working_set[j];
      const double k = kernel_of(wi, wj);
      qp->linear[i] -= k * alphas[wj] * labels[wj];
      qp->linear[j] -= k * alphas[wi] * labels[wi];
      // Only pairs with j > i are evaluated, which saves nearly half of the kernel calls; the
      // symmetric entry is filled at the same time.
      qp->hessian[i * m + j] = qp->hessian[j * m + i] =
          static_cast<double>(labels[wi]) * labels[wj] * k;
    }
    if (verbosity >= 3 && i % 20 == 0) host::print("%d..", i);
  }
  for (int32_t i = 0; i < m; i++) {
    const int32_t wi = working_set[i];
    qp->initial[i] = alphas[wi];
    // Needs the finished sums, hence a loop of its own. With eps = -1, rhs = 0, label -1 and 0.4
    // left from outside the working set, the coefficient is -1 - 0.4 = -1.4.
    qp->linear[i] = (learn_parm->tube_epsilon - labels[wi] * rhs[wi]) + qp->linear[i] * labels[wi];
  }
  if (verbosity >= 3) host::print("done\n");
}

void optimize_svm(doc** docs, int32_t* labels, int32_t* unlabeled, int32_t* eq_exclude,
                  double eq_target, int32_t* chosen, int32_t* active_list, model* model, int32_t n,
                  int32_t* working_set, int32_t count, double* alphas, double* kernel_sum,
                  double* rhs, learn_parm* learn_parm, float* kernel_row, kernel_parm* kernel_parm,
                  quadratic_program* qp, double* qp_tolerance, kernel_memo* memo) {
  compute_matrices_for_optimization(docs, labels, unlabeled, eq_exclude, eq_target, chosen,
                                    active_list, working_set, model, alphas, kernel_sum, rhs, count,
                                    n, learn_parm, kernel_row, kernel_parm, qp, memo);
  if (verbosity >= 3) host::print("Running optimizer...");
  // model->b is passed by address, so a value the solver stores there lasts until
  // calculate_svm_model settles b from the examples.
  const double* x = optimize_qp(qp, qp_tolerance, learn_parm->qp_size_max, &model->b, learn_parm);
  if (verbosity >= 3) host::print("done\n");
  // Only the alphas change here. kernel_sum and the model's support vectors still describe the old
  // solution until the two update steps have run.
  for (int32_t i = 0; i < count; i++) alphas[working_set[i]] = x[i];
}

void update_linear_component(doc** docs, int32_t* labels, int32_t* active_list, double* alphas,
                             double* alphas_old, int32_t* working_set, int32_t n,
                             int32_t /*feature_count*/, kernel_parm* kernel_parm,
                             kernel_cache* cache, double* kernel_sum, float* kernel_row,
                             double* weight_scratch) {
  // Adds the effect of the changed alphas to kernel_sum instead of recomputing it. Only examples
  // on the active list are updated, so the sums of the others fall behind.
  if (kernel_parm->kernel_type != LINEAR) {
    for (int32_t w = 0; working_set[w] >= 0; w++) {
      const int32_t i = working_set[w];
      // An unchanged alpha contributes nothing, so its kernel row is not fetched.
      if (alphas[i] == alphas_old[i]) continue;
      get_kernel_row(cache, docs, i, n, active_list, kernel_row, kernel_parm);
      for (int32_t a = 0; active_list[a] >= 0; a++) {
        const int32_t j = active_list[a];
        const double k = kernel_row[j];
        // With k = 0.5, label -1 and alpha going from 1 to 3, kernel_sum[j] changes by -(1.5 -
        // 0.5) = -1.
        kernel_sum[j] += (alphas[i] * k - k * alphas_old[i]) * labels[i];
      }
    }
    return;
  }

  // Linear kernel: one sparse sum of the changes, one dot product per example.
  bool any_change = false;
  for (int32_t w = 0; working_set[w] >= 0; w++) {
    const int32_t i = working_set[w];
    if (alphas[i] == alphas_old[i]) continue;
    any_change = true;
    for (svector* f = docs[i]->features; f != nullptr; f = f->next) {
      // Builds up the change of the weight vector, scaled by label and factor. weight_scratch must
      // be all zero on entry, or leftovers would be added to each active example.
      add_vector_ns(weight_scratch, f, (alphas[i] - alphas_old[i]) * labels[i] * f->factor);
    }
  }
  // Nothing has been written to weight_scratch in this case, so leaving before the reset is
  // correct.
  if (!any_change) return;
  // Examples of one vector (every constraint of the structural learners) are
  // taken four at a time; their products keep sprod_ns's bits.
  thread_local std::vector<svector*> single;
  thread_local std::vector<double> products;
  // The vectors are thread_local to keep their memory between calls, so the previous call's
  // contents have to be dropped.
  single.clear();
  bool all_single = true;
  for (int32_t a = 0; active_list[a] >= 0 && all_single; a++) {
    svector* f = docs[active_list[a]]->features;
    // A document without vectors, or with more than one, ends the scan and sends the whole list to
    // the general loop; single is then incomplete and not used.
    all_single = f != nullptr && f->next == nullptr;
    single.push_back(f);
  }
  if (all_single) {
    products.resize(single.size());
    sprod_ns_group(weight_scratch, single.data(), static_cast<int32_t>(single.size()),
                   products.data());
    for (size_t a = 0; a < single.size(); a++) {
      // The group product leaves out the factor, so it is applied here, as in the general loop.
      // Entry a of single belongs to entry a of active_list.
      kernel_sum[active_list[a]] += products[a] * single[a]->factor;
    }
  } else {
    for (int32_t a = 0; active_list[a] >= 0; a++) {
      const int32_t j = active_list[a];
      for (svector* f = docs[j]->features; f != nullptr; f = f->next) {
        kernel_sum[j] += sprod_ns(weight_scratch, f) * f->factor;
      }
    }
  }
  // Back to zero by touching only the entries that were set.
  for (int32_t w = 0; working_set[w] >= 0; w++) {
    const int32_t i = working_set[w];
    // Must be the same test as in the loop that added the vectors; otherwise some of the entries
    // set there would survive into the next call.
    if (alphas[i] == alphas_old[i]) continue;
    for (svector* f = docs[i]->features; f != nullptr; f = f->next) {
      mult_vector_ns(weight_scratch, f, 0.0);
    }
  }
}

namespace {

// Keeps the model's support vectors in step with example i's new alpha.
void update_support_vector(model* model, doc** docs, const int32_t* labels, int32_t i,
                           double old_alpha, double new_alpha) {
  // Membership is decided by exact zero, without a tolerance: an alpha that is tiny but positive
  // stays in the model.
  if (old_alpha > 0 && new_alpha == 0) {
    const int32_t p = model->sv_position[i];
    model->sv_count--;
    const int32_t last = model->sv_count;
    // The last support vector fills the gap, so removal needs no shifting but changes the order.
    // With entries 1 to 3 and p = 1, entry 3 moves to place 1 and its sv_position is corrected to
    // 1.
    model->support_vectors[p] = model->support_vectors[last];
    model->alpha[p] = model->alpha[last];
    model->sv_position[model->support_vectors[p]->doc_index] = p;
    // After the move: when i was the last support vector, the move found i itself.
    model->sv_position[i] = -1;
  } else if (old_alpha == 0 && new_alpha > 0) {
    // sv_count is both the number of entries in use and the next free index, so it is raised only
    // after the position has been recorded.
    model->support_vectors[model->sv_count] = docs[i];
    model->alpha[model->sv_count] = new_alpha * labels[i];
    model->sv_position[i] = model->sv_count;
    model->sv_count++;
  } else if (old_alpha != new_alpha) {
    // An alpha that stays positive keeps its place; only the signed value is replaced.
    model->alpha[model->sv_position[i]] = new_alpha * labels[i];
  }
}

// Every support vector at a bound: b from the interval the KT conditions of
// the active examples leave, -b between the largest low and smallest high.
void threshold_between_bounds(const int32_t* labels, const double* kernel_sum, const double* alphas,
                              const double* rhs, const learn_parm* learn_parm,
                              const int32_t* active_list, model* model) {
  const double eps = learn_parm->tube_epsilon;
  const double epsilon_a = learn_parm->bound_epsilon;
  bool have_low = false, have_high = false;
  double low = 0, high = 0;
  auto offer_low = [&](double t) {
    if (!have_low || t > low) low = t;
    have_low = true;
  };
  auto offer_high = [&](double t) {
    if (!have_high || t < high) high = t;
    have_high = true;
  };
  for (int32_t a = 0; active_list[a] >= 0; a++) {
    const int32_t i = active_list[a];
    // The value -b must have for the example to meet its target exactly, as a positive example
    // here and as a negative one in the next line.
    const double t_plus = -(eps - rhs[i] + kernel_sum[i]);
    const double t_minus = -(-eps - rhs[i] + kernel_sum[i]);
    // Below its cost, an example must reach at least its target, which limits -b from one side. At
    // its cost it may fall short, so the limit changes sides in the other branch.
    if (alphas[i] < learn_parm->example_cost[i] - epsilon_a) {
      if (labels[i] > 0) {
        offer_low(t_plus);
      } else {
        offer_high(t_minus);
      }
    } else {
      if (labels[i] < 0) {
        offer_low(t_minus);
      } else {
        offer_high(t_plus);
      }
    }
  }
  if (have_low && !have_high) {
    model->b = -low;
  } else if (have_high && !have_low) {
    model->b = -high;
  } else if (have_low && have_high) {
    // Takes the middle of the interval. With eps = -1 and rhs = 0, a positive example at
    // kernel_sum 1.5 gives low = -0.5 and a negative one at -1.5 gives high = 0.5, so b = 0. When
    // neither side has a limit, b keeps its value.
    model->b = -(high + low) / 2;
  }
}

}  // namespace

int32_t calculate_svm_model(doc** docs, int32_t* labels, int32_t* /*unlabeled*/, double* kernel_sum,
                            double* alphas, double* alphas_old, double* rhs, learn_parm* learn_parm,
                            int32_t* working_set, int32_t* active_list, model* model) {
  if (verbosity >= 3) host::print("Calculating model...");
  const double eps = learn_parm->tube_epsilon;
  const double epsilon_a = learn_parm->bound_epsilon;
  bool b_settled = false;
  // Marking b as settled also keeps the loop below from replacing the fixed 0.
  if (learn_parm->use_threshold == 0) {
    model->b = 0;
    b_settled = true;
  }

  for (int32_t w = 0; working_set[w] >= 0; w++) {
    const int32_t i = working_set[w];
    const double old_alpha = alphas_old[i], new_alpha = alphas[i];
    const double ex = learn_parm->example_cost[i] - epsilon_a;
    // Runs for each working-set example, even after b is settled; sv_count has to be final before
    // the test after the loop.
    update_support_vector(model, docs, labels, i, old_alpha, new_alpha);
    // With shared slacks the limit applies to the alpha sum of a slack set, not to a single alpha,
    // so the count is left alone.
    if (learn_parm->shared_slack == 0) {
      // Counts crossings of the limit, not states, so old and new alphas must be the true values
      // before and after the step. An alpha that stays on one side changes nothing.
      if (old_alpha >= ex && new_alpha < ex) model->bounded_sv_count--;
      if (old_alpha < ex && new_alpha >= ex) model->bounded_sv_count++;
    }
    if (!b_settled && new_alpha > epsilon_a && new_alpha < ex) {
      // An alpha strictly between its bounds must lie exactly on its target, which fixes b. With
      // label 1, eps = -1, rhs = 0 and kernel_sum = 1.3, b is 0.3 and the margin 1. The first such
      // example in the working set decides.
      model->b = labels[i] * eps - rhs[i] + kernel_sum[i];
      b_settled = true;
    }
  }
  // Reached when the working set offered no such example. If the model still holds unbounded
  // support vectors elsewhere, the counts differ and b is left as it was.
  if (learn_parm->use_threshold == 1 && !b_settled &&
      model->sv_count - 1 == model->bounded_sv_count) {
    threshold_between_bounds(labels, kernel_sum, alphas, rhs, learn_parm, active_list, model);
  }

  if (verbosity >= 3) host::print("done\n");
  // The reserved entry 0 is taken off.
  return model->sv_count - 1;
}

int32_t check_optimality(model* model, int32_t* labels, int32_t* /*unlabeled*/, double* alphas,
                         double* kernel_sum, double* rhs, int32_t /*n*/, learn_parm* learn_parm,
                         double* max_violation, double target_tolerance, int32_t* misclassified,
                         int32_t* inconsistent, int32_t* active_list, int32_t* last_suboptimal,
                         int32_t iteration, kernel_parm* kernel_parm) {
  if (kernel_parm->kernel_type != LINEAR) {
    // Reads the violation of the previous check, so it has to come before the reset below. With a
    // tolerance of 2.0 and a violation of 1.0 the new tolerance is 1.4 + 0.3 = 1.7.
    learn_parm->shrink_epsilon = 0.7 * learn_parm->shrink_epsilon + 0.3 * (*max_violation);
  } else {
    learn_parm->shrink_epsilon = target_tolerance - learn_parm->kt_epsilon;
  }
  const double eps = learn_parm->tube_epsilon;
  const double epsilon_a = learn_parm->bound_epsilon;
  const double shrink = learn_parm->shrink_epsilon;
  *max_violation = 0;
  *misclassified = 0;
  for (int32_t a = 0; active_list[a] >= 0; a++) {
    const int32_t i = active_list[a];
    if (inconsistent[i] || labels[i] == 0) continue;
    const double dist = (kernel_sum[i] - model->b) * labels[i];
    const double target = -(eps - labels[i] * rhs[i]);
    const double ex = learn_parm->example_cost[i] - epsilon_a;
    // An example exactly on the decision surface counts as misclassified.
    if (dist <= 0) (*misclassified)++;
    // An example beyond its target should have alpha zero. The next branch is the reverse: one
    // short of its target should have alpha at its cost. With target 1, dist 0.7 and alpha 0, the
    // violation is 0.3.
    if (alphas[i] > epsilon_a && dist > target) {
      if (dist - target > *max_violation) *max_violation = dist - target;
    } else if (alphas[i] < ex && dist < target) {
      if (target - dist > *max_violation) *max_violation = target - dist;
    }
    // Stamps the examples that still matter: those between the bounds, and those at a bound whose
    // margin is on the wrong side of the target or within shrink of it. For the rest,
    // last_suboptimal keeps an older iteration.
    if ((alphas[i] > epsilon_a && alphas[i] < ex) ||
        (alphas[i] <= epsilon_a && dist < target + shrink) ||
        (alphas[i] >= ex && dist > target - shrink)) {
      last_suboptimal[i] = iteration;
    }
  }
  // Returns 1 while the largest violation exceeds kt_epsilon, so 0 means converged on the active
  // examples only.
  return *max_violation > learn_parm->kt_epsilon ? 1 : 0;
}

int32_t check_optimality_sharedslack(doc** docs, model* model, int32_t* labels, double* alphas,
                                     double* kernel_sum, double* rhs, double* slack,
                                     double* alpha_slack, int32_t /*n*/, learn_parm* learn_parm,
                                     double* max_violation, double /*target_tolerance*/,
                                     int32_t* misclassified, int32_t* active_list,
                                     int32_t* last_suboptimal, int32_t iteration,
                                     kernel_parm* kernel_parm) {
  if (kernel_parm->kernel_type != LINEAR) {
    learn_parm->shrink_epsilon = 0.7 * learn_parm->shrink_epsilon + 0.3 * (*max_violation);
  } else {
    // Negative on purpose of the tests below, which use -shrink as a tolerance: a kt_epsilon of
    // 0.01 gives 0.005 there.
    learn_parm->shrink_epsilon = -learn_parm->kt_epsilon / 2.0;
  }
  const double eps = learn_parm->tube_epsilon;
  const double epsilon_a = learn_parm->bound_epsilon;
  const double ex = learn_parm->slack_cost - epsilon_a;
  const double shrink = learn_parm->shrink_epsilon;
  *max_violation = 0;
  *misclassified = 0;
  for (int32_t a = 0; active_list[a] >= 0; a++) {
    const int32_t i = active_list[a];
    const int32_t s = docs[i]->slack_index;
    const double dist_plain = (kernel_sum[i] - model->b) * labels[i];
    // slack must already hold the values for the current kernel_sum, so compute_shared_slacks has
    // to run first.
    const double dist = dist_plain + slack[s];
    const double target = -(eps - labels[i] * rhs[i]);
    // kind is a format string with one number, the violation, so report is called only after
    // max_violation has been raised.
    auto report = [&](const char* kind) {
      if (verbosity < 5) return;
      host::print("sid %d: dist=%.2f, target=%.2f, slack=%.2f, a=%f, alphaslack=%f\n", s, dist,
                  target, slack[s], alphas[i], alpha_slack[s]);
      host::print(kind, *max_violation);
    };
    if (alphas[i] > epsilon_a && dist > target && dist - target > *max_violation) {
      *max_violation = dist - target;
      report(" (single %f)\n");
    }
    // While the alpha sum of a set is below slack_cost, its slack should be zero, so a positive
    // slack is itself the size of the violation.
    if (alpha_slack[s] < ex && slack[s] > 0 && slack[s] > *max_violation) {
      *max_violation = slack[s];
      report(" (joint %f)\n");
    }
    // Three cases are stamped: alpha at zero with the margin short of target + shrink; positive
    // alpha in a set below its cost, judged without the slack; and positive alpha in a full set,
    // judged with it.
    if ((alphas[i] <= epsilon_a && dist < target + shrink) ||
        (alphas[i] > epsilon_a && alpha_slack[s] < ex &&
         std::fabs(dist_plain - target) > -shrink) ||
        (alphas[i] > epsilon_a && alpha_slack[s] >= ex && std::fabs(target - dist) > -shrink)) {
      last_suboptimal[i] = iteration;
    }
  }
  return *max_violation > learn_parm->kt_epsilon ? 1 : 0;
}

void compute_shared_slacks(doc** docs, int32_t* labels, double* /*alphas*/, double* kernel_sum,
                           double* rhs, int32_t* active_list, learn_parm* learn_parm, double* slack,
                           double* /*alpha_slack*/) {
  const double eps = learn_parm->tube_epsilon;
  // Several examples may share a slack index, so the slacks are cleared in a pass of their own;
  // clearing inside the next loop would discard a maximum already found. Sets without an active
  // example keep their old value.
  for (int32_t a = 0; active_list[a] >= 0; a++) slack[docs[active_list[a]]->slack_index] = 0;
  for (int32_t a = 0; active_list[a] >= 0; a++) {
    const int32_t i = active_list[a];
    const int32_t s = docs[i]->slack_index;
    // The shortfall from the target: with a target of 1, label 1 and kernel_sum 0.4 it is 0.6. The
    // slack is the largest shortfall in the set and never below 0. b is not part of it.
    const double value = -(eps - rhs[i] * labels[i]) - labels[i] * kernel_sum[i];
    if (value > slack[s]) slack[s] = value;
  }
}

double compute_objective_function(double* alphas, double* kernel_sum, double* rhs, double eps,
                                  int32_t* labels, int32_t* active_list) {
  double objective = 0;
  for (int32_t a = 0; active_list[a] >= 0; a++) {
    const int32_t i = active_list[a];
    // kernel_sum already contains the sum over the other examples, so one pass gives the quadratic
    // term. With alpha = 1, eps = -1, rhs = 0, label 1 and kernel_sum = 1 the term is -1 + 0.5 =
    // -0.5. Alphas outside the active list are not counted.
    objective +=
        alphas[i] * (eps - rhs[i] * labels[i]) + 0.5 * alphas[i] * labels[i] * kernel_sum[i];
  }
  return objective;
}

int32_t identify_inconsistent(double* alphas, int32_t* /*labels*/, int32_t* unlabeled, int32_t n,
                              learn_parm* learn_parm, int32_t* inconsistent_count,
                              int32_t* inconsistent) {
  bool flagged = false;
  for (int32_t i = 0; i < n; i++) {
    if (inconsistent[i] || unlabeled[i]) continue;
    // Flags the examples whose alpha has reached its cost, within bound_epsilon. Flagged examples
    // are skipped on later calls, so repeated calls only add new ones.
    if (alphas[i] >= learn_parm->example_cost[i] - learn_parm->bound_epsilon) {
      flag_inconsistent(i, inconsistent_count, inconsistent);
      flagged = true;
    }
  }
  // Returns 2 when this call flagged something and 0 otherwise; the two functions below follow the
  // same convention.
  return flagged ? 2 : 0;
}

int32_t identify_misclassified(double* kernel_sum, int32_t* labels, int32_t* unlabeled, int32_t n,
                               model* model, int32_t* inconsistent_count, int32_t* inconsistent) {
  bool flagged = false;
  for (int32_t i = 0; i < n; i++) {
    if (inconsistent[i] || unlabeled[i]) continue;
    // An example exactly on the decision surface is flagged too. b and kernel_sum must belong to
    // the same solution for the sign to mean anything.
    if ((kernel_sum[i] - model->b) * labels[i] <= 0) {
      flag_inconsistent(i, inconsistent_count, inconsistent);
      flagged = true;
    }
  }
  return flagged ? 2 : 0;
}

int32_t identify_one_misclassified(double* kernel_sum, int32_t* labels, int32_t* unlabeled,
                                   int32_t n, model* model, int32_t* inconsistent_count,
                                   int32_t* inconsistent) {
  int32_t worst = -1;
  double worst_dist = 0;
  for (int32_t i = 0; i < n; i++) {
    if (inconsistent[i] || unlabeled[i]) continue;
    const double dist = (kernel_sum[i] - model->b) * labels[i];
    // Starting from 0 with a strict comparison, only examples on the wrong side qualify, and a tie
    // keeps the earlier one: distances -0.2, -0.7, -0.7 select index 1.
    if (dist < worst_dist) {
      worst_dist = dist;
      worst = i;
    }
  }
  // Nothing was misclassified, so no flag changes and the caller gets 0.
  if (worst < 0) return 0;
  flag_inconsistent(worst, inconsistent_count, inconsistent);
  return 2;
}
