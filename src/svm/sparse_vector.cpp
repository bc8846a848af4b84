// Construction, copies and release of sparse vectors, vector lists and
// examples; dense x sparse operations; list plumbing and the equality test.
//
// Ownership: create_svector copies entries and string, create_svector_shallow
// takes them over; free_svector releases entries, string and element of every
// list element, free_svector_shallow only the elements.
#include <cstring>

#include "svm/sparse_vector.h"

namespace {

// Entries before the terminator.
size_t entry_count(const word* entries) {
  // Feature number 0 is the end mark, so real features must be numbered from 1 and an empty vector
  // is a lone terminator.
  size_t n = 0;
  while (entries[n].feature_number != 0) n++;
  return n;
}

}  // namespace

char* copy_string(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(my_malloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

// The count includes the terminator, which must be copied because every walk over the entries
// depends on it. The copy then belongs to the new vector, and the caller keeps its own arrays.
svector* create_svector(word* entries, const char* user_string, double factor) {
  const size_t n = entry_count(entries) + 1;
  auto* copy = static_cast<word*>(my_malloc(sizeof(word) * n));
  std::memcpy(copy, entries, sizeof(word) * n);
  return create_svector_shallow(copy, copy_string(user_string), factor);
}

svector* create_svector_shallow(word* entries, char* user_string, double factor) {
  auto* vector = static_cast<svector*>(my_malloc(sizeof(svector)));
  vector->entries = entries;
  // No real squared norm is negative, so -1 cannot be mistaken for a computed one.
  vector->squared_norm = -1.0;
  vector->user_string = user_string;
  vector->kernel_group = 0;
  vector->next = nullptr;
  vector->factor = factor;
  return vector;
}

// Reads dense[1] to dense[n], so the array needs n + 1 elements. A first pass counts the kept
// values to size the allocation and a second fills it; both must use the same test. With threshold
// 0.1 the values 0.5, -0.05, -2 become entries 1:0.5 and 3:-2 plus the terminator. A value equal
// to the threshold is dropped.
svector* create_svector_n_r(double* dense, int32_t n, const char* user_string, double factor,
                            double threshold) {
  size_t kept = 0;
  for (int32_t i = 1; i <= n; i++) {
    if (dense[i] < -threshold || dense[i] > threshold) kept++;
  }
  auto* entries = static_cast<word*>(my_malloc(sizeof(word) * (kept + 1)));
  size_t position = 0;
  for (int32_t i = 1; i <= n; i++) {
    if (dense[i] < -threshold || dense[i] > threshold) {
      entries[position].feature_number = i;
      // Weights are stored as float, so a double may lose precision here.
      entries[position].weight = static_cast<float>(dense[i]);
      position++;
    }
  }
  entries[position].feature_number = 0;
  entries[position].weight = 0;
  return create_svector_shallow(entries, copy_string(user_string), factor);
}

// A threshold of 0 drops exact zeros and keeps even the smallest other values.
svector* create_svector_n(double* dense, int32_t n, const char* user_string, double factor) {
  return create_svector_n_r(dense, n, user_string, factor, 0);
}

// tail points at the link to be filled next, which keeps the order and needs no special case for
// the first element; a null list gives null. The kernel group is set afterwards because the
// constructor resets it to 0. The squared norm is not carried over.
svector* copy_svector(svector* list) {
  svector* head = nullptr;
  svector** tail = &head;
  for (svector* element = list; element != nullptr; element = element->next) {
    *tail = create_svector(element->entries, element->user_string, element->factor);
    (*tail)->kernel_group = element->kernel_group;
    tail = &(*tail)->next;
  }
  return head;
}

// The new elements share entries and strings with the originals. Release them with
// free_svector_shallow; free_svector on both lists would free the shared arrays twice.
svector* copy_svector_shallow(svector* list) {
  svector* head = nullptr;
  svector** tail = &head;
  for (svector* element = list; element != nullptr; element = element->next) {
    *tail = create_svector_shallow(element->entries, element->user_string, element->factor);
    (*tail)->kernel_group = element->kernel_group;
    tail = &(*tail)->next;
  }
  return head;
}

void free_svector(svector* list) {
  while (list != nullptr) {
    // The link is read before the element that holds it is freed.
    svector* next = list->next;
    my_free(list->entries);
    my_free(list->user_string);
    my_free(list);
    list = next;
  }
}

void free_svector_shallow(svector* list) {
  while (list != nullptr) {
    svector* next = list->next;
    my_free(list);
    list = next;
  }
}

// Keeps the features pointer without copying, so a deep free_example also releases that list. The
// gram index starts out equal to the document index.
doc* create_example(int32_t doc_index, int32_t query_id, int32_t slack_index, double cost_factor,
                    svector* features) {
  auto* example = static_cast<doc*>(my_malloc(sizeof(doc)));
  example->doc_index = doc_index;
  example->dual_slot = 0;
  example->query_id = query_id;
  example->cost_factor = cost_factor;
  example->slack_index = slack_index;
  example->gram_index = doc_index;
  example->features = features;
  example->example_classes = nullptr;
  return example;
}

void free_example(doc* example, int32_t deep) {
  if (example == nullptr) return;
  // With deep 0 the features and classes stay alive for whoever else holds them.
  if (deep != 0) {
    my_free(example->example_classes);
    free_svector(example->features);
  }
  my_free(example);
}

// Adds the whole list, each element scaled by its own factor: weight 2, factor 0.5 and f 3 add 3
// to the component. The dense array must reach the highest feature number.
void add_list_n_ns(double* dense, svector* list, double f) {
  for (svector* element = list; element != nullptr; element = element->next) {
    const double scale = element->factor * f;
    for (const word* w = element->entries; w->feature_number != 0; w++) {
      dense[w->feature_number] += w->weight * scale;
    }
  }
}

// Handles one element and ignores its factor and next, so callers with a list must walk it and put
// the factor into f, as the linear shrinking update does.
void add_vector_ns(double* dense, svector* a, double f) {
  for (const word* w = a->entries; w->feature_number != 0; w++) {
    dense[w->feature_number] = w->weight * f + dense[w->feature_number];
  }
}

// The multiplier is the entry's weight times f, not f alone: weight 2 and f 3 scale a component by
// 6. With f 0 it clears the finite components that the vector touches.
void mult_vector_ns(double* dense, svector* a, double f) {
  for (const word* w = a->entries; w->feature_number != 0; w++) {
    dense[w->feature_number] = (w->weight * f) * dense[w->feature_number];
  }
}

// The element's factor is left out; callers multiply it in themselves.
double sprod_ns(double* dense, svector* a) {
  double sum = 0;
  for (const word* w = a->entries; w->feature_number != 0; w++) {
    sum += w->weight * dense[w->feature_number];
  }
  return sum;
}

// Computes what sprod_ns gives for each vector, four at a time with separate sums. Six vectors
// make one group of four and two single calls. Factors and next links are ignored here as well.
void sprod_ns_group(double* dense, svector* const* vectors, int32_t count, double* sums) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const word* p0 = vectors[i]->entries;
    const word* p1 = vectors[i + 1]->entries;
    const word* p2 = vectors[i + 2]->entries;
    const word* p3 = vectors[i + 3]->entries;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    // Runs while all four vectors still have entries, so no pointer passes its terminator.
    while (p0->feature_number != 0 && p1->feature_number != 0 && p2->feature_number != 0 &&
           p3->feature_number != 0) {
      s0 += p0->weight * dense[p0->feature_number];
      s1 += p1->weight * dense[p1->feature_number];
      s2 += p2->weight * dense[p2->feature_number];
      s3 += p3->weight * dense[p3->feature_number];
      p0++;
      p1++;
      p2++;
      p3++;
    }
    // At least one vector has ended by now; these loops finish the longer ones, adding terms in
    // the same order as sprod_ns.
    for (; p0->feature_number != 0; p0++) s0 += p0->weight * dense[p0->feature_number];
    for (; p1->feature_number != 0; p1++) s1 += p1->weight * dense[p1->feature_number];
    for (; p2->feature_number != 0; p2++) s2 += p2->weight * dense[p2->feature_number];
    for (; p3->feature_number != 0; p3++) s3 += p3->weight * dense[p3->feature_number];
    sums[i] = s0;
    sums[i + 1] = s1;
    sums[i + 2] = s2;
    sums[i + 3] = s3;
  }
  for (; i < count; i++) sums[i] = sprod_ns(dense, vectors[i]);
}

// Links b itself, without a copy, so freeing a afterwards frees b too. The list a must not be
// null, and b must not already be part of it, or the list would become a cycle.
void append_svector_list(svector* a, svector* b) {
  while (a->next != nullptr) a = a->next;
  a->next = b;
}

// Scales the factors and leaves the entries alone, so vectors sharing those entries are
// unaffected.
void mult_svector_list(svector* list, double f) {
  for (; list != nullptr; list = list->next) list->factor *= f;
}

void setfactor_svector_list(svector* list, double f) {
  for (; list != nullptr; list = list->next) list->factor = f;
}

int32_t featvec_eq(svector* a, svector* b) {
  const word* x = a->entries;
  const word* y = b->entries;
  while (x->feature_number != 0 && y->feature_number != 0) {
    // The walk relies on ascending feature numbers. A feature stored on one side only counts as 0
    // on the other, so an explicit zero weight is skipped and a nonzero one ends the comparison.
    if (x->feature_number > y->feature_number) {
      if (y->weight != 0) return 0;
      y++;
    } else if (x->feature_number < y->feature_number) {
      if (x->weight != 0) return 0;
      x++;
    } else {
      if (x->weight != y->weight) return 0;
      x++;
      y++;
    }
  }
  return 1;
}
