// The per-example constraint cache of the 1-slack learner: for each example a
// short list of its scaled difference vectors, most violated (under the model of
// the last update) first, so that an iteration can build a joint constraint
// without running every output search.
//
// Invariants: every list holds at least one entry (the empty vector with rhs
// loss(y, y) / n) and at most max(maximum entries, 2).
#ifndef CORVANE_SVM_STRUCT_CONSTRAINT_CACHE_H
#define CORVANE_SVM_STRUCT_CONSTRAINT_CACHE_H

#include "svm_struct/multiclass_model.h"

class search_team;

struct ccache_entry {
  svector* psi_difference;  // owned: scaled Psi(x, y) - Psi(x, ybar)
  double rhs;               // its scaled loss
  double violation;         // rhs minus its margin under the last model
  ccache_entry* next;
};

struct ccache {
  int32_t example_count;
  ccache_entry** lists;  // per example, most violated first
  structmodel* struct_model;
  double* violation_gain;  // per example, gain of the last offered constraint
  int32_t* changed;  // per example: 0 head kept, 1 head moved in the update, +2 per added entry
};

ccache* create_constraint_cache(sample sample, struct_learn_parm* sparm, structmodel* sm);
void free_constraint_cache(ccache* cache);
// Recomputes every violation under `model` and moves each list's most violated
// entry (the first on ties) to its head. With a team and a linear model (and
// no progress output) the examples run on the team's threads; each example's
// list is its own, so the result is the same.
void update_constraint_cache_for_model(ccache* cache, model* model);
void update_constraint_cache_for_model(ccache* cache, model* model, search_team* team);
// Offers fydelta (taken over) for example `example`: kept as the new head when
// its violation beats the head's by more than gain_threshold. Returns its
// violation minus max(head violation, 0).
double add_constraint_to_constraint_cache(ccache* cache, model* model, int32_t example,
                                          svector* fydelta, double rhs, double gain_threshold,
                                          int32_t maximum_entries, double* rt_cachesum);
// Sum of the head violations v with v * n > threshold.
double compute_violation_of_constraint_in_cache(ccache* cache, double threshold);
// The joint constraint of the heads with violation * n > threshold (all heads
// when it is negative): *lhs (out, new) and *rhs (out); returns their summed
// violation. With a dense sum vector (linear kernels) the vector is summed in
// it and stored compacted, otherwise it is a list of copies.
double find_most_violated_joint_constraint_in_cache(ccache* cache, double threshold, double* lhs_n,
                                                    svector** lhs, double* rhs);

#endif
