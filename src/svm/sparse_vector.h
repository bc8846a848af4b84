// Sparse vectors, vector lists and examples of the SVM solver core.
//
// "The vector" of an svector argument is the entry array of its first element
// (neither next nor factor is used); "the list" walks next and weighs each
// element by its factor. Merging operations assume strictly increasing feature
// numbers (unchecked). Each algebra result is a new one-element list with
// squared_norm -1, kernel_group 0 and next null, released with free_svector.
// Weights are floats; arithmetic on them is double except where noted.
#ifndef CORVANE_SVM_SPARSE_VECTOR_H
#define CORVANE_SVM_SPARSE_VECTOR_H

#include "svm/svm_common.h"

// Construction, copies, release.
// Copies entries (terminator included) and the string (null stays null).
svector* create_svector(word* entries, const char* user_string, double factor);
// Takes both pointers over as they are.
svector* create_svector_shallow(word* entries, char* user_string, double factor);
// A my_malloc copy of text (null stays null); released with my_free.
char* copy_string(const char* text);
// Entries i = 1..n of `dense` with value < -threshold or > threshold.
svector* create_svector_n_r(double* dense, int32_t n, const char* user_string, double factor,
                            double threshold);
svector* create_svector_n(double* dense, int32_t n, const char* user_string, double factor);
svector* copy_svector(svector* list);
// Shares entry arrays and strings: release with free_svector_shallow.
svector* copy_svector_shallow(svector* list);
void free_svector(svector* list);
void free_svector_shallow(svector* list);

// gram_index = doc_index, dual_slot 0, no example_classes; takes `features` over.
doc* create_example(int32_t doc_index, int32_t query_id, int32_t slack_index, double cost_factor,
                    svector* features);
// deep != 0 also releases the features list and example_classes.
void free_example(doc* example, int32_t deep);

// Vector algebra.
// <a, b>; each product of two weights is formed in single precision.
double sprod_ss(svector* a, svector* b);
// fa a + fb b; only common features are tested against the threshold.
svector* multadd_ss_r(svector* a, svector* b, double fa, double fb, double threshold);
svector* multadd_ss(svector* a, svector* b, double fa, double fb);
svector* add_ss(svector* a, svector* b);
svector* add_ss_r(svector* a, svector* b, double threshold);
svector* sub_ss(svector* a, svector* b);
svector* sub_ss_r(svector* a, svector* b, double threshold);
// f a with exact zeros dropped; string copied.
svector* smult_s(svector* a, double f);
// a with `shift` added to every feature number; factor and string copied.
svector* shift_s(svector* a, int32_t shift);

// The weighted sum of a list, three strategies with one result (up to rounding).
svector* add_list_ss_r(svector* list, double threshold);       // pairwise merging
svector* add_list_sort_ss_r(svector* list, double threshold);  // sort and merge
svector* add_list_ns_r(svector* list, double threshold);       // dense accumulation
svector* add_list_ss(svector* list);
svector* add_list_sort_ss(svector* list);
svector* add_list_ns(svector* list);
// The sum of list a followed by list b; the lists are left as they were.
svector* add_dual_list_ss_r(svector* a, svector* b, double threshold);
svector* add_dual_list_sort_ss_r(svector* a, svector* b, double threshold);
svector* add_dual_list_ns_r(svector* a, svector* b, double threshold);

// Dense x sparse. `dense` must cover every feature number of the vector.
// dense[j] += w * (factor * f) over every entry of every list element.
void add_list_n_ns(double* dense, svector* list, double f);
// dense[j] = w * f + dense[j] over the vector's entries.
void add_vector_ns(double* dense, svector* a, double f);
// dense[j] = (w * f) * dense[j] over the vector's entries.
void mult_vector_ns(double* dense, svector* a, double f);
double sprod_ns(double* dense, svector* a);
// sums[i] = sprod_ns(dense, vectors[i]) for i < count, four at a time so that
// their chains of additions overlap; each sum keeps its own entry order, so
// every value has the bits of sprod_ns.
void sprod_ns_group(double* dense, svector* const* vectors, int32_t count, double* sums);

// List plumbing.
void append_svector_list(svector* a, svector* b);  // a must not be null
void mult_svector_list(svector* list, double f);
void setfactor_svector_list(svector* list, double f);
// 1 when the vectors agree (a feature only one side has must weigh 0) up to the
// end of the shorter entry array, else 0.
int32_t featvec_eq(svector* a, svector* b);

// Utilities.
// New array of n entries: a permutation of 0..n-1 drawn with c_rand(); my_free it.
int32_t* random_order(int32_t n);
// Prints `symbol` when *progress crosses a step of percent_per_dot percent of
// `maximum`, then counts *progress up by one.
void print_percent_progress(int32_t* progress, int32_t maximum, int32_t percent_per_dot,
                            const char* symbol);

// qsort comparators.
struct randpair {
  int32_t value;
  int32_t key;
};
int compareup_word(const void* a, const void* b);
int compare_randpair(const void* a, const void* b);

#endif
