// What the cutting-plane learners share around their working set: the scaled
// difference vector of one example's most violated output, pruning of inactive
// constraints, and the explicit Gram matrix of the working set.
#include <algorithm>

#include "host/host_io.h"
#include "svm/kernel.h"
#include "svm/sparse_vector.h"
#include "svm_struct/struct_learners.h"

// Turns the output that violates an example most into a constraint row, prunes the working set and
// keeps its kernel values. The search picks the output and hands it to scaled_difference, which
// builds the row as a vector list. Pruning renumbers doc_index but leaves gram_index alone, so a
// surviving constraint keeps its row in the Gram matrix, and update_kernel_matrix can give the
// freed numbers to later constraints.
label find_most_violated_constraint(svector** fydelta, double* lossval, example* ex,
                                    svector* fycached, int32_t n, structmodel* sm,
                                    struct_learn_parm* sparm, double* rt_viol, double* rt_psi,
                                    int32_t* argmax_count) {
  (*argmax_count)++;
  const double start = struct_verbosity >= 2 ? get_runtime() : 0;
  const label ybar = sparm->loss_type == 1
                         ? find_most_violated_constraint_slackrescaling(ex->x, ex->y, sm, sparm)
                         : find_most_violated_constraint_marginrescaling(ex->x, ex->y, sm, sparm);
  if (struct_verbosity >= 2) *rt_viol += std::max(get_runtime() - start, 0.0);
  if (empty_label(ybar)) host::print("ERROR: empty label was returned for example\n");
  scaled_difference(fydelta, lossval, ex, ybar, fycached, n, sm, sparm, rt_psi);
  return ybar;
}

void scaled_difference(svector** fydelta, double* lossval, example* ex, label ybar,
                       svector* fycached, int32_t n, structmodel* sm, struct_learn_parm* sparm,
                       double* rt_psi) {
  const double start = struct_verbosity >= 2 ? get_runtime() : 0;
  // The cached vector is copied because the scaling below changes the list in place, and the
  // caller's cache must stay unscaled.
  svector* fy = fycached != nullptr ? copy_svector(fycached) : psi(ex->x, ex->y, sm, sparm);
  svector* fybar = psi(ex->x, ybar, sm, sparm);
  if (struct_verbosity >= 2) *rt_psi += std::max(get_runtime() - start, 0.0);

  const double l = loss(ex->y, ybar, sparm);
  // With loss 100 and n = 50, slack rescaling scales by 2 and margin rescaling by 0.02; *lossval
  // is 2 in both cases.
  const double scale = sparm->loss_type == 1 ? l / n : 1.0 / n;
  mult_svector_list(fy, scale);
  mult_svector_list(fybar, -scale);
  append_svector_list(fybar, fy);
  *fydelta = fybar;
  *lossval = l / n;
}

void remove_inactive_constraints(constset* cset, double* alpha, int32_t currentiter,
                                 int32_t* alphahist, int32_t mininactive) {
  int32_t kept = 0;
  for (int32_t j = 0; j < cset->count; j++) {
    // With currentiter 60 and mininactive 50, a constraint last active at 11 stays (49 < 50) and
    // one from 10 goes; a negative entry stays at any age.
    if (alphahist[j] < 0 || currentiter - alphahist[j] < mininactive) {
      // kept never exceeds j, so moving down within the same arrays overwrites no entry still to
      // be read.
      cset->lhs[kept] = cset->lhs[j];
      cset->lhs[kept]->doc_index = kept;
      cset->rhs[kept] = cset->rhs[j];
      alpha[kept] = alpha[j];
      alphahist[kept] = alphahist[j];
      kept++;
    } else {
      free_example(cset->lhs[j], 1);
    }
  }
  if (kept != cset->count) {
    cset->count = kept;
    cset->lhs = static_cast<doc**>(my_realloc(cset->lhs, sizeof(doc*) * static_cast<size_t>(kept)));
    cset->rhs =
        static_cast<double*>(my_realloc(cset->rhs, sizeof(double) * static_cast<size_t>(kept)));
  }
}

matrix* init_kernel_matrix(constset* cset, kernel_parm* kparm) {
  for (int32_t j = 0; j < cset->count; j++) cset->lhs[j]->gram_index = j;
  const int32_t size = cset->count + 50;
  matrix* gram = create_matrix(size, size);
  for (int32_t j = 0; j < cset->count; j++) {
    for (int32_t k = j; k < cset->count; k++) {
      gram->element[j][k] = gram->element[k][j] = kernel(kparm, cset->lhs[j], cset->lhs[k]);
    }
  }
  return gram;
}

matrix* update_kernel_matrix(matrix* gram, int32_t newpos, constset* cset, kernel_parm* kparm) {
  // Other constraints at 0, 1 and 3 give largest 3, five flags and index 2. With no others largest
  // stays -1, and the single flag gives index 0.
  int32_t largest = -1;
  for (int32_t j = 0; j < cset->count; j++) {
    if (j != newpos) largest = std::max(largest, cset->lhs[j]->gram_index);
  }
  // The smallest index no other constraint holds; it is at most largest + 1.
  double* used = create_nvector(largest + 2);
  clear_nvector(used, largest + 2);
  for (int32_t j = 0; j < cset->count; j++) {
    if (j != newpos && cset->lhs[j]->gram_index >= 0) used[cset->lhs[j]->gram_index] = 1;
  }
  int32_t index = 0;
  while (used[index] != 0) index++;
  free_nvector(used);
  doc* added = cset->lhs[newpos];
  added->gram_index = index;
  const int32_t k = std::max(index, largest);
  // largest counts as well as index, since the loop below also writes in the columns of the other
  // constraints.
  if (gram == nullptr || k >= gram->column_count) gram = realloc_matrix(gram, k + 50, k + 50);
  // The loop meets newpos too, whose gram_index is already set, and so fills the diagonal entry.
  for (int32_t j = 0; j < cset->count; j++) {
    const int32_t g = cset->lhs[j]->gram_index;
    gram->element[index][g] = gram->element[g][index] = kernel(kparm, added, cset->lhs[j]);
  }
  return gram;
}
