// The ranking learner (see learners.h): one constraint per pair of examples
// of one query with different target values, solved by the optimisation
// learner; each example's coefficient is then the sum of the alphas of its
// constraints, + where it ranks higher, - where it ranks lower.
#include "host/host_io.h"
#include "svm/kernel_cache.h"
#include "svm/learn_optimization.h"
#include "svm/learner_common.h"
#include "svm/learners.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"

namespace {

// Reduces ranking to a problem over pairs: each preference becomes a difference vector and a
// right-hand side, the optimisation learner solves for one alpha per pair, and the alphas are
// folded back onto the caller's examples. A pair's number k is its position in the constraint
// arrays and also the doc_index of its example, which is how a support vector of the pair model
// leads back to higher_of and lower_of. The constraints and the pair model are temporary, while
// the finished model points at the caller's docs, so those must outlive it.
svector* pair_difference(doc* higher, doc* lower, kernel_parm* kernel_parm) {
  if (kernel_parm->kernel_type == LINEAR) return sub_ss(higher->features, lower->features);
  svector* high = copy_svector(higher->features);
  svector* low = copy_svector(lower->features);
  mult_svector_list(low, -1.0);
  append_svector_list(high, low);
  return high;
}

// One constraint per pair of examples of a query with different targets: the
// higher's vector minus the lower's; all my_malloc'd.
struct rank_pairs {
  int32_t count = 0;
  doc** constraints = nullptr;
  double* rhs = nullptr;
  int32_t* higher_of = nullptr;
  int32_t* lower_of = nullptr;
};

bool ranked_pair(doc** docs, const double* target_values, int32_t i, int32_t j) {
  return docs[i]->query_id == docs[j]->query_id && target_values[i] != target_values[j];
}

rank_pairs build_rank_pairs(doc** docs, const double* target_values, int32_t n,
                            kernel_parm* kernel_parm) {
  rank_pairs p;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = i + 1; j < n; j++) p.count += ranked_pair(docs, target_values, i, j) ? 1 : 0;
  }
  host::print("Constructing %d rank constraints...", p.count);
  const size_t slots = p.count > 0 ? static_cast<size_t>(p.count) : 0;
  p.constraints = static_cast<doc**>(my_malloc(sizeof(doc*) * slots));
  p.rhs = static_cast<double*>(my_malloc(sizeof(double) * slots));
  p.higher_of = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * slots));
  p.lower_of = static_cast<int32_t*>(my_malloc(sizeof(int32_t) * slots));
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = i + 1; j < n; j++) {
      if (!ranked_pair(docs, target_values, i, j)) continue;
      const int32_t higher = target_values[i] > target_values[j] ? i : j;
      const int32_t lower = higher == i ? j : i;
      p.constraints[k] =
          create_example(k, 0, 0, 1.0, pair_difference(docs[higher], docs[lower], kernel_parm));
      p.rhs[k] = 1 + docs[higher]->cost_factor - docs[lower]->cost_factor;
      p.higher_of[k] = higher;
      p.lower_of[k] = lower;
      k++;
    }
  }
  host::print("done.\n");
  return p;
}

void free_rank_pairs(rank_pairs& p) {
  for (int32_t c = 0; c < p.count; c++) free_example(p.constraints[c], 1);
  my_free(p.constraints);
  my_free(p.rhs);
  my_free(p.higher_of);
  my_free(p.lower_of);
}

// The examples' model from the pairs' solution: each example's coefficient is
// the alphas of the pairs it is higher in less those it is lower in.
void model_from_pairs(doc** docs, int32_t n, int32_t feature_count, kernel_parm* kernel_parm,
                      const rank_pairs& p, const model* pairs, model* m) {
  auto* coefficient = static_cast<double*>(my_malloc(sizeof(double) * (n > 0 ? n : 0)));
  for (int32_t i = 0; i < n; i++) coefficient[i] = 0;
  for (int32_t s = 1; s < pairs->sv_count; s++) {
    const int32_t c = pairs->support_vectors[s]->doc_index;
    coefficient[p.higher_of[c]] += pairs->alpha[s];
    coefficient[p.lower_of[c]] -= pairs->alpha[s];
  }
  init_learner_model(m, n, feature_count, kernel_parm);
  for (int32_t i = 0; i < n; i++) {
    if (coefficient[i] == 0) continue;
    m->support_vectors[m->sv_count] = docs[i];
    m->alpha[m->sv_count] = coefficient[i];
    m->sv_position[i] = m->sv_count;
    m->sv_count++;
  }
  m->max_violation = pairs->max_violation;
  my_free(coefficient);
}

}  // namespace

void svm_learn_ranking(doc** docs, double* target_values, int32_t n, int32_t feature_count,
                       learn_parm* learn_parm, kernel_parm* kernel_parm, kernel_cache** cache_io,
                       model* m) {
  rank_pairs p = build_rank_pairs(docs, target_values, n, kernel_parm);
  if (*cache_io != nullptr) {
    const int32_t megabytes = (*cache_io)->capacity / (1 << 18);
    kernel_cache_cleanup(*cache_io);
    *cache_io = nullptr;
    *cache_io = kernel_cache_init(p.count, megabytes);
  }

  auto* pairs = static_cast<model*>(my_malloc(sizeof(model)));
  svm_learn_optimization(p.constraints, p.rhs, p.count, feature_count, learn_parm, kernel_parm,
                         *cache_io, pairs, nullptr);
  model_from_pairs(docs, n, feature_count, kernel_parm, p, pairs, m);
  free_model(pairs, 0);
  free_rank_pairs(p);
}
