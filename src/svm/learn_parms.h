// Defaults and the consistency check of the learning parameters.
#ifndef CORVANE_SVM_LEARN_PARMS_H
#define CORVANE_SVM_LEARN_PARMS_H

#include "svm/svm_common.h"

// The documented defaults of both records; the Gram matrix stays unset.
void set_learning_defaults(learn_parm* learn_parm, kernel_parm* kernel_parm);
// 1 when the parameters are acceptable, else 0 after printing why (the first
// failing test wins). May clear skip_final_check for linear kernels.
int check_learning_parms(learn_parm* learn_parm, kernel_parm* kernel_parm);

#endif
