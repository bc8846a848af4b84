// The records every layer of the SVM solver core shares, its process-wide
// settings and its allocator.
//
// Invariants: every "long" of these layers is a 32-bit signed integer and every
// feature weight a single-precision float. Entry arrays end with a terminator
// whose feature_number is 0; real feature numbers start at 1. Arrays indexed by
// support vector are 1-based (entry 0 is not used). Every block these layers
// allocate comes from my_malloc/my_realloc and goes back through my_free (never
// through free()): the allocator tracks the live blocks of the current call so
// that an entry point can release whatever a fatal error left behind.
#ifndef CORVANE_SVM_SVM_COMMON_H
#define CORVANE_SVM_SVM_COMMON_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/timer.h"

// Version texts of the model file and of the alpha/model readers.
constexpr const char* SVM_MODEL_VERSION = "V6.20";

// Kernel types of kernel_parm.kernel_type.
constexpr int32_t LINEAR = 0;
constexpr int32_t POLY = 1;
constexpr int32_t RBF = 2;
constexpr int32_t SIGMOID = 3;
constexpr int32_t CUSTOM = 4;
constexpr int32_t GRAM = 5;

// One entry of a sparse vector.
struct word {
  int32_t feature_number;  // >= 1 in a real entry, 0 in the terminator
  float weight;
};

// One sparse vector, linked into a list standing for sum(factor * vector).
struct svector {
  word* entries;         // owned, terminated by feature_number 0
  double squared_norm;   // cached <v, v>; negative until the RBF kernel fills it
  char* user_string;     // owned text carried along, or null
  int32_t kernel_group;  // only elements of the same group meet in the kernel
  svector* next;
  double factor;
};

// One example (or one constraint of a structural learner).
struct doc {
  int32_t doc_index;
  int32_t dual_slot;  // n-slack constraints: slot of its dual variable in the topic model
  int32_t query_id;
  double cost_factor;
  int32_t slack_index;
  int32_t gram_index;        // row/column in an explicit Gram matrix; negative: none
  svector* features;         // owned
  int32_t* example_classes;  // 1-slack joint constraints: one class per example; owned, or null
};

// Dense n x m matrix of row arrays; owns the pointer array and every row.
struct matrix {
  int32_t row_count;
  int32_t column_count;
  double** element;
};

constexpr size_t CUSTOM_PARM_SIZE = 50;

struct kernel_parm {
  int32_t kernel_type;
  int32_t poly_degree;
  double rbf_gamma;
  double coef_lin;
  double coef_const;
  char custom[CUSTOM_PARM_SIZE];  // parameter text of the custom kernel, NUL-terminated
  matrix* gram_matrix;            // not owned
};

// A trained decision function: sum_i alpha[i] K(support_vectors[i], x) - b.
struct model {
  int32_t sv_count;  // support vectors plus one
  int32_t bounded_sv_count;
  double b;
  doc** support_vectors;  // sv_count entries; each owns its vector list
  double* alpha;          // sv_count entries: alpha * y
  int32_t* sv_position;   // per training example, or null; never copied
  int32_t max_feature_index;
  int32_t doc_count;
  struct kernel_parm kernel_parm;
  double loo_error, loo_recall, loo_precision;
  double xa_error, xa_recall, xa_precision;
  double* linear_weights;  // max_feature_index + 1 entries indexed by feature number, or null
  double max_violation;
};

// Settings of one learning problem. The file names are strings (no length cap).
struct learn_parm {
  int32_t learner_type = 0;
  double slack_cost = 0;
  double tube_epsilon = 0;
  double cost_ratio = 0;
  double positive_fraction = 0;
  int32_t use_threshold = 0;
  int32_t shared_slack = 0;
  int32_t qp_size_max = 0;
  int32_t new_vars_per_qp = 0;
  int32_t cache_megabytes = 0;
  double kt_epsilon = 0;
  double shrink_epsilon = 0;
  int32_t shrink_after = 0;
  int32_t stall_limit = 0;
  int32_t drop_inconsistent = 0;
  int32_t skip_final_check = 0;
  int32_t leave_one_out = 0;
  double loo_rho = 0;
  int32_t xi_alpha_depth = 0;
  std::string prediction_file;
  std::string alpha_file;  // empty: no alpha file
  double bound_epsilon = 0;
  double unlabeled_cost_ratio = 0;
  double unlabeled_bound = 0;
  double* example_cost = nullptr;  // one upper bound per example; not owned
  int32_t feature_count = 0;
};

// Process-wide, for as long as the library stays loaded.
// 0 silent; 1 dots and summaries; 2 per-iteration lines; 3 sub-problems; 4-5 dumps.
extern int32_t verbosity;
// Incremented at every single_kernel evaluation.
extern int32_t kernel_cache_statistic;

// Allocates `size` bytes (0 counts as 1); failure is fatal with "Out of memory!\n".
void* my_malloc(size_t size);
// Resizes a block of my_malloc (null: allocates); failure is fatal with
// "Out of memory!\n" and leaves the old block tracked.
void* my_realloc(void* block, size_t size);
// Releases a block of my_malloc/my_realloc; null does nothing.

// A negative count as 0, for sizes of per-example arrays.
inline size_t count_of(int32_t n) {
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// my_malloc for `count` objects of type T.
template <typename T>
T* allocate(size_t count) {
  return static_cast<T*>(my_malloc(sizeof(T) * count));
}
void my_free(void* block);

// Frees every tracked block still alive: the clean-up of an entry point after a
// fatal error ended its call half-way through these layers.
void svm_memory_release_all();
// Number of tracked blocks still alive.
size_t svm_memory_live_blocks();
// Takes a block out of call tracking, for process-wide work areas that must
// outlive svm_memory_release_all; it is still released with my_free.
void svm_memory_keep(void* block);

int32_t minl(int32_t a, int32_t b);
int32_t maxl(int32_t a, int32_t b);

#endif
