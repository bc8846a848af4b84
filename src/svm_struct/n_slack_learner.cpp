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

double elapsed_since(double start) {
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

}  // namespace

void svm_learn_struct(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                      kernel_parm* kparm, structmodel* sm, int alg_type) {
  double rt_total = 0, rt_opt = 0, rt_init = 0, rt_psi = 0, rt_viol = 0;
  const double rt_start = get_runtime();
  init_struct_model(sample, sm, sparm, lparm, kparm);
  const int32_t n = sample.n;
  const int32_t size_psi = sm->size_psi;
  const double C = sparm->C;
  const bool use_shrinking = alg_type == 1;
  const bool l2_slack = sparm->slack_norm == 2;
  auto* shrink_marks =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(std::max(n, 0))));
  for (int32_t i = 0; i < n; i++) shrink_marks[i] = 0;

  if (sparm->slack_norm == 1) {
    lparm->slack_cost = C;
    lparm->shared_slack = 1;
  } else if (l2_slack) {
    lparm->slack_cost = 999999999999999.0;
    lparm->shared_slack = 0;
    if (kparm->kernel_type != LINEAR) {
      host::fatal("ERROR: Kernels are not implemented for L2 slack norm!");
    }
  } else {
    host::fatal("ERROR: Slack norm must be L1 or L2!");
  }
  const double l2_scale = 1 / std::sqrt(2 * C);

  double epsilon = 100.0;
  int32_t tolerance = std::min(n / 3, n > 499 ? n / 100 : 5);
  lparm->use_threshold = 0;
  constset cset = init_struct_constraints(sample, sm, sparm);
  auto* alpha = static_cast<double*>(my_malloc(sizeof(double) * static_cast<size_t>(cset.count)));
  auto* alphahist =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(cset.count)));
  for (int32_t j = 0; j < cset.count; j++) {
    alpha[j] = 0;
    alphahist[j] = -1;
  }
  const int32_t feature_count = size_psi + 1 + n;
  lparm->kt_epsilon = 100.0;
  model* svm_model = solve_working_set(&cset, alpha, feature_count, lparm, kparm);
  sm->svm_model = svm_model;
  sm->w = svm_model->linear_weights;
  rt_init += elapsed_since(rt_start);
  rt_total += rt_init;

  // The decision value of constraint j, less its L2 slack feature.
  auto decision = [&](doc* constraint) {
    double value = classify_example(svm_model, constraint);
    if (l2_slack) value -= sm->w[size_psi + constraint->slack_index] * l2_scale;
    return value;
  };

  int32_t solves = 0, last_pruning = 0, pass = 0, active = 0, new_constraints = 0;
  int32_t constraints_added = 0, iterations = 0, argmax_count = 0;
  bool new_precision = false, keep_going = false;
  double ceps = 0;
  do {
    epsilon = std::max(epsilon * 0.49999999999, sparm->epsilon);
    new_precision = true;
    if (epsilon == sparm->epsilon) tolerance = 0;
    lparm->kt_epsilon = epsilon / 2;
    if (struct_verbosity >= 1) host::print("Setting current working precision to %g.\n", epsilon);
    int32_t pass_start_constraints;
    do {
      pass++;
      active = n;
      keep_going = false;
      pass_start_constraints = constraints_added;
      do {
        iterations++;
        if (struct_verbosity >= 1) host::print("Iter %i (%d active): ", iterations, active);
        ceps = 0;
        for (int32_t i = 0; i < n; i++) {
          const double example_start = get_runtime();
          auto shrink = [&] {
            if (shrink_marks[i] != pass) {
              active--;
              shrink_marks[i] = pass;
            }
          };
          if (!use_shrinking || shrink_marks[i] != pass) {
            example* ex = &sample.examples[i];
            argmax_count++;
            double t = get_runtime();
            const label ybar =
                sparm->loss_type == 1
                    ? find_most_violated_constraint_slackrescaling(ex->x, ex->y, sm, sparm)
                    : find_most_violated_constraint_marginrescaling(ex->x, ex->y, sm, sparm);
            rt_viol += elapsed_since(t);
            if (empty_label(ybar)) {
              shrink();
              if (struct_verbosity >= 2) host::print("no-incorrect-found(%i) ", i);
              continue;
            }
            t = get_runtime();
            svector* fy = psi(ex->x, ex->y, sm, sparm);
            svector* fybar = psi(ex->x, ybar, sm, sparm);
            rt_psi += elapsed_since(t);
            double lossval = loss(ex->y, ybar, sparm);
            if (l2_slack) lossval = std::sqrt(lossval);
            const double factor = sparm->loss_type == 1 ? lossval : 1.0;
            mult_svector_list(fy, factor);
            mult_svector_list(fybar, -factor);
            append_svector_list(fy, fybar);
            const double margin = lossval;

            double slack = 0;
            for (int32_t j = 0; j < cset.count; j++) {
              if (cset.lhs[j]->slack_index == i + 1) {
                slack = std::max(slack, cset.rhs[j] - decision(cset.lhs[j]));
              }
            }
            doc* probe = create_example(cset.count, 0, i + 1, 1.0, fy);
            const double dist = classify_example(svm_model, probe);
            ceps = std::max(ceps, margin - dist - slack);
            if (slack > margin - dist + 0.0001) {
              host::print(
                  "\nWARNING: Slack of most violated constraint is smaller than slack of "
                  "working\n");
              host::print(
                  "         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
              host::print("Ex %d: slack=%f, newslack=%f\n", i, slack, margin - dist);
            }
            if (dist + slack < margin - epsilon) {
              if (struct_verbosity >= 2) host::print("(%i,eps=%.2f) ", i, margin - dist - slack);
              // The constraint owns its vectors: fy goes below.
              svector* vector;
              if (kparm->kernel_type == LINEAR) {
                vector = add_list_ss(fy);
                if (l2_slack) {
                  word slack_entry[] = {{size_psi + i + 1, static_cast<float>(l2_scale)}, {0, 0}};
                  svector* slack_vector = create_svector(slack_entry, nullptr, 1.0);
                  svector* with_slack = add_ss(vector, slack_vector);
                  free_svector(slack_vector);
                  free_svector(vector);
                  vector = with_slack;
                }
              } else {
                vector = copy_svector(fy);
              }
              const int32_t position = cset.count++;
              const auto count = static_cast<size_t>(cset.count);
              cset.lhs = static_cast<doc**>(my_realloc(cset.lhs, sizeof(doc*) * count));
              cset.rhs = static_cast<double*>(my_realloc(cset.rhs, sizeof(double) * count));
              alpha = static_cast<double*>(my_realloc(alpha, sizeof(double) * count));
              alphahist = static_cast<int32_t*>(my_realloc(alphahist, sizeof(int32_t) * count));
              cset.lhs[position] = create_example(position, 0, i + 1, 1.0, vector);
              cset.lhs[position]->dual_slot =
                  ex->x.doc->doc_index * ybar.class_count + ybar.class_number - 1;
              cset.rhs[position] = margin;
              alpha[position] = 0;
              alphahist[position] = solves;
              new_constraints++;
              constraints_added++;
            } else {
              shrink();
            }
            free_example(probe, 0);
            free_svector(fy);
            free_label(ybar);
          }

          if (new_constraints >= sparm->new_constraint_limit ||
              (new_constraints > 0 && i == n - 1) || (new_precision && i == n - 1)) {
            const double t = get_runtime();
            free_model(svm_model, 0);
            svm_model = solve_working_set(&cset, alpha, feature_count, lparm, kparm);
            solves++;
            sm->svm_model = svm_model;
            sm->w = svm_model->linear_weights;
            for (int32_t j = 0; j < cset.count; j++) {
              if (alphahist[j] > -1 && alpha[j] != 0) alphahist[j] = solves;
            }
            rt_opt += elapsed_since(t);
            new_constraints = 0;
            if (new_precision) {
              new_precision = false;
              if (epsilon <= sparm->epsilon) keep_going = true;
            }
          }
          rt_total += elapsed_since(example_start);
        }

        const double bookkeeping_start = get_runtime();
        if (struct_verbosity >= 1) {
          host::print("(NumConst=%d, SV=%d, CEps=%.4f, QPEps=%.4f)\n", cset.count,
                      svm_model->sv_count - 1, ceps, svm_model->max_violation);
        }
        if (struct_verbosity >= 2) host::print("Reducing working set...");
        remove_inactive_constraints(&cset, alpha, solves, alphahist,
                                    std::max(50, solves - last_pruning));
        last_pruning = solves;
        if (struct_verbosity >= 2) host::print("done. (NumConst=%d)\n", cset.count);
        rt_total += elapsed_since(bookkeeping_start);
      } while (use_shrinking && active > 0);
    } while (constraints_added - pass_start_constraints > tolerance || keep_going);
  } while (epsilon > sparm->epsilon || finalize_iteration(ceps, 0, sample, sm, cset, alpha, sparm));

  auto* slacks =
      static_cast<double*>(my_malloc(sizeof(double) * (static_cast<size_t>(std::max(n, 0)) + 1)));
  for (int32_t i = 0; i <= n; i++) slacks[i] = 0;
  for (int32_t j = 0; j < cset.count; j++) {
    double& xi = slacks[cset.lhs[j]->slack_index];
    xi = std::max(xi, cset.rhs[j] - decision(cset.lhs[j]));
  }
  double slack_sum = 0;
  for (int32_t i = 1; i <= n; i++) slack_sum += slacks[i];
  my_free(slacks);
  const double length = model_length_s(svm_model);
  sm->primal_objective = 0.5 * length * length + C * (slack_sum + n * ceps);

  if (struct_verbosity >= 1) {
    double dual = 0;
    for (int32_t j = 0; j < cset.count; j++) dual += alpha[j] * cset.rhs[j];
    dual -= 0.5 * length * length;
    host::print("Final epsilon on KKT-Conditions: %.5f\n",
                std::max(epsilon, svm_model->max_violation));
    host::print("Upper bound on duality gap: %.5f\n", sm->primal_objective - dual);
    host::print("Dual objective value: dval=%.5f\n", dual);
    host::print("Total number of constraints in final working set: %i (of %i)\n", cset.count,
                constraints_added);
    host::print("Number of iterations: %d\n", iterations);
    host::print("Number of calls to 'find_most_violated_constraint': %d\n", argmax_count);
    if (!l2_slack) {
      host::print("Number of SV: %d \n", svm_model->sv_count - 1);
      host::print("Number of non-zero slack variables: %d (out of %d)\n",
                  svm_model->bounded_sv_count, n);
      host::print("Norm of weight vector: |w|=%.5f\n", length);
    } else {
      host::print("Number of SV: %d (including %d at upper bound)\n", svm_model->sv_count - 1,
                  svm_model->bounded_sv_count);
      host::print("Norm of weight vector (including L2-loss): |w|=%.5f\n", length);
    }
    host::print("Norm. sum of slack variables (on working set): sum(xi_i)/n=%.5f\n", slack_sum / n);
    host::print("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
                length_of_longest_document_vector(cset.lhs, cset.count, kparm));
    host::print(
        "Runtime in cpu-seconds: %.2f (%.2f%% for QP, %.2f%% for Argmax, %.2f%% for Psi, "
        "%.2f%% for init)\n",
        rt_total / 100.0, 100.0 * rt_opt / rt_total, 100.0 * rt_viol / rt_total,
        100.0 * rt_psi / rt_total, 100.0 * rt_init / rt_total);
  }
  if (struct_verbosity >= 4) {
    printW(sm->w, size_psi + 1, n, lparm->slack_cost, svm_model->max_feature_index + 1);
  }

  // The caller keeps a copy whose support vectors carry their constraints'
  // dual slots.
  sm->svm_model = copy_model(svm_model);
  sm->w = sm->svm_model->linear_weights;
  for (int32_t i = 1; i < sm->svm_model->sv_count; i++) {
    doc* sv = sm->svm_model->support_vectors[i];
    if (sv->doc_index >= 0 && sv->doc_index < cset.count) {
      sv->dual_slot = cset.lhs[sv->doc_index]->dual_slot;
    }
  }
  free_model(svm_model, 0);
  my_free(alpha);
  my_free(alphahist);
  my_free(shrink_marks);
  for (int32_t j = 0; j < cset.count; j++) free_example(cset.lhs[j], 1);
  my_free(cset.lhs);
  my_free(cset.rhs);
}
