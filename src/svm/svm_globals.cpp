// The process-wide settings of the SVM solver core: they live as long as the
// library stays loaded and are shared by every call.
#include "svm/svm_common.h"

int32_t verbosity = 0;
int32_t kernel_cache_statistic = 0;
