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
// matrix that kparm->gram_matrix points to.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host_io.h"
#include "svm/dense_matrix.h"
#include "svm/kernel.h"
#include "svm/learn_optimization.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm_struct/constraint_cache.h"
#include "svm_struct/struct_learners.h"

namespace {

struct one_slack_times {
  double total = 0, init = 0, opt = 0, kernel = 0, viol = 0, psi = 0;
  double cacheupdate = 0, cacheconst = 0, cacheadd = 0, cachesum = 0;
};

double elapsed_since(double start) {
  return std::max(get_runtime() - start, 0.0);
}

model* new_model() {
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  return m;
}

// Solves the dual over the working set into a fresh model; types 3 and 4 read
// the kernel from the Gram matrix.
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

void learn_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm, kernel_parm* kparm,
                 structmodel* sm, int alg_type, double* start_weights, int32_t start_length) {
  one_slack_times rt;
  double start = get_runtime();
  const int32_t n = sample.n;
  const double C = sparm->C;
  const int32_t batch =
      sparm->batch_size < 100 ? static_cast<int32_t>(n * sparm->batch_size / 100.0) : n;
  const bool gram = alg_type == 3 || alg_type == 4;
  const bool cached_form = alg_type == 4;

  init_struct_model(sample, sm, sparm, lparm, kparm);
  const int32_t size_psi = sm->size_psi;
  if (sparm->slack_norm == 2) {
    host::fatal("ERROR: The joint algorithm does not apply to L2 slack norm!");
  } else if (sparm->slack_norm != 1) {
    host::fatal("ERROR: Slack norm must be L1 or L2!");
  }
  lparm->slack_cost = C;
  lparm->shared_slack = 1;
  lparm->use_threshold = 0;
  double epsilon = 100.0;
  double cached_epsilon = 100.0;
  double estimated_epsilon = 0;

  constset cset = init_struct_constraints(sample, sm, sparm);
  auto* alpha = static_cast<double*>(my_malloc(sizeof(double) * static_cast<size_t>(cset.count)));
  auto* alphahist =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(cset.count)));
  for (int32_t j = 0; j < cset.count; j++) {
    alpha[j] = 0;
    alphahist[j] = -1;
  }
  kparm->gram_matrix = nullptr;
  if (gram) kparm->gram_matrix = init_kernel_matrix(&cset, kparm);

  lparm->kt_epsilon = 100.0;
  model* svm_model = solve_working_set(&cset, alpha, size_psi, lparm, kparm, false);
  sm->svm_model = svm_model;
  sm->w = svm_model->linear_weights;
  if (start_weights != nullptr) {
    // The first iteration's searches and margins use these weights (linear
    // kernels); the first quadratic program replaces them.
    const int32_t length = std::min(start_length, svm_model->max_feature_index);
    for (int32_t i = 1; i <= length; i++) sm->w[i] = start_weights[i];
  }

  ccache* cache = nullptr;
  if (cached_form) {
    cache = create_constraint_cache(sample, sparm, sm);
    for (int32_t i = 0; i < n; i++) {
      if (loss(sample.examples[i].y, sample.examples[i].y, sparm) != 0) {
        host::print("ERROR: Loss function returns non-zero value loss(y_%d,y_%d)\n", i, i);
        host::fatal("       W4 algorithm assumes that loss(y_i,y_i)=0 for all i.\n");
      }
    }
  }
  const bool linear = kparm->kernel_type == LINEAR;
  double* lhs_n = linear ? create_nvector(size_psi) : nullptr;
  int32_t* order = batch < n ? random_order(n) : nullptr;
  rt.init += elapsed_since(start);
  rt.total += rt.init;
  auto* example_classes =
      static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(std::max(n, 0))));
  for (int32_t i = 0; i < n; i++) example_classes[i] = 0;

  int32_t iterations = 0, constraints_added = 0, argmax_count = 0, solves = 0;
  int32_t next_example = 0;
  double ceps = 0, violation = 0;
  bool cached_constraint = false;
  do {
    start = get_runtime();
    iterations++;
    if (struct_verbosity >= 1) host::print("Iter %i: ", iterations);

    // The slack of the working set, from the first constraint whose alpha is
    // above the mean.
    double slack = 0;
    if (cset.count > 0) {
      double mean = 0;
      for (int32_t j = 0; j < cset.count; j++) mean += alpha[j];
      mean /= cset.count;
      for (int32_t j = 0; j < cset.count; j++) {
        if (alpha[j] > mean) {
          slack = std::max(0.0, cset.rhs[j] - classify_example(svm_model, cset.lhs[j]));
          break;
        }
      }
    }

    svector* lhs = nullptr;
    double rhs = 0, margin = 0;
    cached_constraint = false;
    if (!cached_form) {
      if (linear) clear_nvector(lhs_n, size_psi);
      for (int32_t i = 0; i < n; i++) {
        svector* fydelta;
        double lossval;
        const label ybar =
            find_most_violated_constraint(&fydelta, &lossval, &sample.examples[i], nullptr, n, sm,
                                          sparm, &rt.viol, &rt.psi, &argmax_count);
        example_classes[i] = ybar.class_number - 1;
        free_label(ybar);
        if (linear) {
          add_list_n_ns(lhs_n, fydelta, 1.0);
          free_svector(fydelta);
        } else {
          append_svector_list(fydelta, lhs);
          lhs = fydelta;
        }
        rhs += lossval;
      }
      if (linear) lhs = create_svector_n_r(lhs_n, size_psi, nullptr, 1.0, 1e-14);
      doc* probe = create_example(cset.count, 0, 1, 1.0, lhs);
      margin = classify_example(svm_model, probe);
      free_example(probe, 0);
      violation = rhs - margin;
    } else {
      double t = struct_verbosity >= 2 ? get_runtime() : 0;
      update_constraint_cache_for_model(cache, svm_model);
      if (struct_verbosity >= 2) rt.cacheupdate += elapsed_since(t);
      violation = compute_violation_of_constraint_in_cache(cache, estimated_epsilon / 2);
      if (violation - slack > std::max(sparm->epsilon, estimated_epsilon / 10)) {
        t = struct_verbosity >= 2 ? get_runtime() : 0;
        violation = find_most_violated_joint_constraint_in_cache(cache, estimated_epsilon / 2,
                                                                 lhs_n, &lhs, &rhs);
        if (struct_verbosity >= 2) rt.cacheconst += elapsed_since(t);
        cached_constraint = true;
      } else {
        violation = compute_violation_of_constraint_in_cache(cache, 0);
        double estimated_violation = 0;
        int32_t progress = 0;
        int32_t j = 0;
        t = struct_verbosity >= 2 ? get_runtime() : 0;
        for (; j < batch || (j < n && violation - slack < sparm->epsilon); j++) {
          if (struct_verbosity >= 1) print_percent_progress(&progress, n, 10, ".");
          next_example %= n;
          const int32_t i = order != nullptr ? order[next_example] : next_example;
          svector* fydelta;
          double lossval;
          const label ybar =
              find_most_violated_constraint(&fydelta, &lossval, &sample.examples[i], nullptr, n, sm,
                                            sparm, &rt.viol, &rt.psi, &argmax_count);
          free_label(ybar);
          violation += add_constraint_to_constraint_cache(cache, svm_model, i, fydelta, lossval,
                                                          0.0001 * sparm->epsilon / n,
                                                          sparm->ccache_size, &rt.cachesum);
          estimated_violation += cache->lists[i]->violation;
          next_example++;
        }
        if (struct_verbosity >= 2) rt.cacheadd += elapsed_since(t);
        cached_constraint = j < n;
        t = struct_verbosity >= 2 ? get_runtime() : 0;
        violation = find_most_violated_joint_constraint_in_cache(
            cache, cached_constraint ? estimated_epsilon / 2 : 0, lhs_n, &lhs, &rhs);
        if (struct_verbosity >= 2) rt.cacheconst += elapsed_since(t);
        const double share = static_cast<double>(j) / n;
        if (j > 0) estimated_violation *= static_cast<double>(n) / j;
        estimated_epsilon = (1 - share) * estimated_epsilon + share * (estimated_violation - slack);
        if (struct_verbosity >= 1 && j != n) {
          host::print("(upd=%5.1f%%,eps^=%.4f,eps*=%.4f)", 100.0 * share,
                      estimated_violation - slack, estimated_epsilon);
        }
      }
      margin = rhs - violation;
    }

    if (slack > rhs - margin + 0.000001) {
      host::print(
          "\nWARNING: Slack of most violated constraint is smaller than slack of working\n");
      host::print("         set! There is probably a bug in 'find_most_violated_constraint_*'.\n");
      host::print("slack=%f, newslack=%f\n", slack, rhs - margin);
    }
    ceps = std::max(0.0, rhs - margin - slack);

    if (ceps > sparm->epsilon || cached_constraint) {
      const int32_t position = cset.count++;
      const auto count = static_cast<size_t>(cset.count);
      cset.lhs = static_cast<doc**>(my_realloc(cset.lhs, sizeof(doc*) * count));
      cset.rhs = static_cast<double*>(my_realloc(cset.rhs, sizeof(double) * count));
      alpha = static_cast<double*>(my_realloc(alpha, sizeof(double) * count));
      alphahist = static_cast<int32_t*>(my_realloc(alphahist, sizeof(int32_t) * count));
      doc* constraint = create_example(position, 0, 1, 1.0, lhs);
      if (!cached_form) {
        // Type 4 iterations choose no class per example: their constraints carry none.
        constraint->example_classes =
            static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(n)));
        std::memcpy(constraint->example_classes, example_classes,
                    sizeof(int32_t) * static_cast<size_t>(n));
      }
      cset.lhs[position] = constraint;
      cset.rhs[position] = rhs;
      alpha[position] = 0;
      alphahist[position] = solves;
      constraints_added++;
      if (gram) {
        const double t = struct_verbosity >= 2 ? get_runtime() : 0;
        kparm->gram_matrix = update_kernel_matrix(kparm->gram_matrix, position, &cset, kparm);
        if (struct_verbosity >= 2) rt.kernel += elapsed_since(t);
      }
      if (struct_verbosity >= 1) host::print("*");

      if (cached_constraint) {
        cached_epsilon = std::min(cached_epsilon, ceps);
        lparm->kt_epsilon = cached_epsilon / 2;
      } else {
        epsilon = std::min(epsilon, ceps);
        lparm->kt_epsilon = epsilon / 2;
        cached_epsilon = epsilon;
      }
      const double t = struct_verbosity >= 2 ? get_runtime() : 0;
      free_model(svm_model, 0);
      svm_model = solve_working_set(&cset, alpha, size_psi, lparm, kparm, gram);
      sm->svm_model = svm_model;
      sm->w = svm_model->linear_weights;
      solves++;
      if (struct_verbosity >= 2) rt.opt += elapsed_since(t);
      for (int32_t j = 0; j < cset.count; j++) {
        if (alphahist[j] > -1 && alpha[j] != 0) alphahist[j] = solves;
      }
      if (struct_verbosity >= 3) host::print("Reducing working set...");
      remove_inactive_constraints(&cset, alpha, solves, alphahist, 50);
      if (struct_verbosity >= 3) host::print("done. ");
    } else {
      free_svector(lhs);
    }

    if (struct_verbosity >= 1) {
      host::print("(NumConst=%d, SV=%d, CEps=%.4f, QPEps=%.4f)\n", cset.count,
                  svm_model->sv_count - 1, ceps, svm_model->max_violation);
    }
    rt.total += elapsed_since(start);
    if (iterations >= lparm->stall_limit) break;
  } while (cached_constraint || ceps > sparm->epsilon ||
           finalize_iteration(ceps, 0, sample, sm, cset, alpha, sparm));

  my_free(example_classes);
  double length;
  if (start_weights != nullptr && solves == 0) {
    // No quadratic program replaced the start weights: they are the solution.
    double squared = 0;
    for (int32_t i = 1; i <= size_psi; i++) squared += sm->w[i] * sm->w[i];
    length = std::sqrt(squared);
  } else {
    length = linear ? model_length_n(svm_model) : model_length_s(svm_model);
  }
  sm->primal_objective = 0.5 * length * length + C * violation;

  if (struct_verbosity >= 1) {
    double dual = 0, working_slack = 0;
    for (int32_t j = 0; j < cset.count; j++) {
      dual += alpha[j] * cset.rhs[j];
      working_slack =
          std::max(working_slack, cset.rhs[j] - classify_example(svm_model, cset.lhs[j]));
    }
    dual -= 0.5 * length * length;
    const double primal = 0.5 * length * length + C * violation;
    host::print("Final epsilon on KKT-Conditions: %.5f\n",
                std::max(ceps, svm_model->max_violation));
    host::print("Upper bound on duality gap: %.5f\n", primal - dual);
    host::print("Dual objective value: dval=%.5f\n", dual);
    host::print("Primal objective value: pval=%.5f\n", primal);
    host::print("Total number of constraints in final working set: %i (of %i)\n", cset.count,
                constraints_added);
    host::print("Number of iterations: %d\n", iterations);
    host::print("Number of calls to 'find_most_violated_constraint': %d\n", argmax_count);
    host::print("Number of SV: %d \n", svm_model->sv_count - 1);
    host::print("Norm of weight vector: |w|=%.5f\n", length);
    host::print("Value of slack variable (on working set): xi=%.5f\n", working_slack);
    host::print("Value of slack variable (global): xi=%.5f\n", violation);
    host::print("Norm of longest difference vector: ||Psi(x,y)-Psi(x,ybar)||=%.5f\n",
                length_of_longest_document_vector(cset.lhs, cset.count, kparm));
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
    if (cached_form) {
      int32_t cached = 0;
      for (int32_t i = 0; i < n; i++) {
        for (ccache_entry* e = cache->lists[i]; e != nullptr; e = e->next) cached++;
      }
      host::print("Final number of constraints in cache: %d\n", cached);
    }
  }
  if (struct_verbosity >= 4) {
    printW(sm->w, size_psi + 1, n, lparm->slack_cost, svm_model->max_feature_index + 1);
  }

  // The caller keeps a copy whose support vectors carry the classes their
  // constraints chose.
  sm->svm_model = copy_model(svm_model);
  sm->w = sm->svm_model->linear_weights;
  for (int32_t i = 1; i < svm_model->sv_count; i++) {
    const int32_t* classes = svm_model->support_vectors[i]->example_classes;
    if (classes == nullptr) continue;
    auto* copy = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * static_cast<size_t>(n)));
    std::memcpy(copy, classes, sizeof(int32_t) * static_cast<size_t>(n));
    sm->svm_model->support_vectors[i]->example_classes = copy;
  }
  free_model(svm_model, 0);
  free_nvector(lhs_n);
  if (cache != nullptr) free_constraint_cache(cache);
  my_free(order);
  my_free(alpha);
  my_free(alphahist);
  for (int32_t j = 0; j < cset.count; j++) free_example(cset.lhs[j], 1);
  my_free(cset.lhs);
  my_free(cset.rhs);
  if (kparm->gram_matrix != nullptr) free_matrix(kparm->gram_matrix);
}

}  // namespace

void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type) {
  learn_joint(sample, sparm, lparm, kparm, sm, alg_type, nullptr, 0);
}

void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type,
                            double* start_weights, int const& start_length) {
  learn_joint(sample, sparm, lparm, kparm, sm, alg_type, start_weights, start_length);
}
