// The cutting-plane learners of the multi-class structural model and the
// working-set machinery they share.
//
// Both learners solve min 1/2 |w|^2 + C sum xi subject to
// w . (Psi(x, y) - Psi(x, ybar)) >= loss(y, ybar) - xi for the most violated
// outputs ybar, adding constraints to a working set and re-solving its dual with
// svm_learn_optimization. The 1-slack learner has one shared slack and joint
// constraints over all examples; the n-slack learner one slack per example.
//
// Invariants: a working-set constraint's doc_index is its position in the set
// (pruning renumbers); everything a run allocates goes through my_malloc and is
// released before it returns, except the structural model's svm_model copy.
// Both learners poll host::check_interrupt() every iteration and every
// kInterruptStride examples; an interrupt or fatal error leaves what the run
// allocated to the allocator's clean-up.
#ifndef CORVANE_SVM_STRUCT_STRUCT_LEARNERS_H
#define CORVANE_SVM_STRUCT_STRUCT_LEARNERS_H

#include "svm/dense_matrix.h"
#include "svm_struct/multiclass_model.h"

class JointExamples;

// Examples between two interrupt checks in the per-example loops: a stop
// arrives within milliseconds even with non-linear kernels.
constexpr int32_t kInterruptStride = 64;

// n-slack learner; alg_type 1 turns on example shrinking.
void svm_learn_struct(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                      kernel_parm* kparm, structmodel* sm, int alg_type);

// 1-slack learner; alg_type 3 keeps a Gram matrix of the working set, 4 also a
// constraint cache, anything else neither.
void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type);
// The same, with w[1..start_length] = start_weights[1..start_length] for the
// first iteration (start_length <= size_psi).
void svm_learn_struct_joint(sample sample, struct_learn_parm* sparm, learn_parm* lparm,
                            kernel_parm* kparm, structmodel* sm, int alg_type,
                            double* start_weights, int const& start_length);

// The 1-slack learner's plain form (alg_type 2) on examples in parts, with a
// linear kernel: each iteration's joint constraint is the parts' sum, the
// record of its search its constraint's dual_slot (kept in the final model's
// support vectors). start_weights as above, or null.
void svm_learn_struct_joint_parts(JointExamples& parts, struct_learn_parm* sparm, learn_parm* lparm,
                                  kernel_parm* kparm, structmodel* sm, double* start_weights,
                                  int32_t start_length);

// The most violated output of one example and its scaled difference
// s Psi(x, y) - s Psi(x, ybar) (out, a two-element list, Psi(x, ybar) first),
// s = loss / n (slack rescaling) or 1 / n; *lossval (out) = loss / n.
// fycached: Psi(x, y) to copy instead of computing it, or null. The caller
// releases the returned label with free_label.
label find_most_violated_constraint(svector** fydelta, double* lossval, example* ex,
                                    svector* fycached, int32_t n, structmodel* sm,
                                    struct_learn_parm* sparm, double* rt_viol, double* rt_psi,
                                    int32_t* argmax_count);

// The second half of find_most_violated_constraint: the scaled difference
// vector and loss of an output ybar already found.
void scaled_difference(svector** fydelta, double* lossval, example* ex, label ybar,
                       svector* fycached, int32_t n, structmodel* sm, struct_learn_parm* sparm,
                       double* rt_psi);

// Drops (deeply) the constraints whose last-active solve alphahist[j] is not
// negative and at least mininactive solves old; the rest move down with their
// rhs, alpha and alphahist.
void remove_inactive_constraints(constset* cset, double* alpha, int32_t currentiter,
                                 int32_t* alphahist, int32_t mininactive);

// Gram matrix of the working set, of size count + 50; sets every gram_index.
matrix* init_kernel_matrix(constset* cset, kernel_parm* kparm);
// Gives constraint newpos the smallest free gram_index and fills its row and
// column, growing the matrix (or creating it when null) as needed.
matrix* update_kernel_matrix(matrix* matrix, int32_t newpos, constset* cset, kernel_parm* kparm);

#endif
