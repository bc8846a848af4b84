// Inner products, linear combinations and list sums of sparse vectors.
//
// Results are allocated once, sized for the union of the features involved,
// and never shrunk: entries dropped by a threshold only leave the tail unused.
#include <cstdlib>
#include <cstring>

#include "svm/sparse_vector.h"

namespace {

// Walks to the terminator, which is not counted, so the cost grows with the vector's length.
size_t entry_count(const word* entries) {
  size_t n = 0;
  while (entries[n].feature_number != 0) n++;
  return n;
}

// The extra entry is for the terminator, so even n = 0 gives an array that can be terminated and
// walked.
word* allocate_entries(size_t n) {
  return static_cast<word*>(my_malloc(sizeof(word) * (n + 1)));
}

void terminate(word* end) {
  end->feature_number = 0;
  end->weight = 0;
}

// Both tests are strict: at threshold 0.1 a value of exactly 0.1 is dropped and -0.2 kept.
// Threshold 0 drops only exact zeros and NaN.
bool passes(double value, double threshold) {
  return value < -threshold || value > threshold;
}

// The sum of an empty list is a vector holding just the terminator, not null, so callers can walk
// and free it like other results.
svector* empty_vector() {
  word* entries = allocate_entries(0);
  terminate(entries);
  return create_svector_shallow(entries, nullptr, 1.0);
}

// Runs `sum` on list a with list b linked behind it, then cuts the link again.
template <typename Sum>
svector* sum_of_joined(svector* a, svector* b, double threshold, Sum sum) {
  // With no first list there is nothing to link behind, so list b is summed directly.
  if (a == nullptr) return sum(b, threshold);
  svector* last = a;
  while (last->next != nullptr) last = last->next;
  // List a is changed while the sum runs, so it must not be in use elsewhere meanwhile. The lists
  // must not share elements: if b began inside a, this link would close a loop and the walk would
  // not end.
  last->next = b;
  svector* result = sum(a, threshold);
  // The last element's link was null before, so this restores list a and keeps a later release of
  // a from reaching b's elements.
  last->next = nullptr;
  return result;
}

}  // namespace

// Advances whichever side has the smaller feature number and multiplies where both match, so {1:2,
// 4:3} and {4:5, 7:1} give 15. A feature missing on one side adds nothing, so the walk can stop
// once either vector ends.
double sprod_ss(svector* a, svector* b) {
  double sum = 0;
  const word* x = a->entries;
  const word* y = b->entries;
  while (x->feature_number != 0 && y->feature_number != 0) {
    if (x->feature_number > y->feature_number) {
      y++;
    } else if (x->feature_number < y->feature_number) {
      x++;
    } else {
      // The float variable rounds the product before it joins the double sum; widening it would
      // change the low bits of results.
      const float product = x->weight * y->weight;
      sum += product;
      x++;
      y++;
    }
  }
  return sum;
}

// Merges in two passes: the first only counts the union of features, the second repeats the same
// steps and writes. The inputs are left unchanged, and the result stays in increasing order, ready
// for another merge.
svector* multadd_ss_r(svector* a, svector* b, double fa, double fb, double threshold) {
  size_t union_size = 0;
  {
    const word* x = a->entries;
    const word* y = b->entries;
    while (x->feature_number != 0 && y->feature_number != 0) {
      if (x->feature_number > y->feature_number) {
        y++;
      } else if (x->feature_number < y->feature_number) {
        x++;
      } else {
        x++;
        y++;
      }
      union_size++;
    }
    // Adds what remains of the longer side: for features {1, 4} and {4, 7} the loop counts 2 and
    // the leftover 7 makes 3.
    union_size += entry_count(x) + entry_count(y);
  }

  word* sum = allocate_entries(union_size);
  word* out = sum;
  const word* x = a->entries;
  const word* y = b->entries;
  while (x->feature_number != 0 && y->feature_number != 0) {
    if (x->feature_number > y->feature_number) {
      *out++ = word{y->feature_number, static_cast<float>(fb * y->weight)};
      y++;
    } else if (x->feature_number < y->feature_number) {
      *out++ = word{x->feature_number, static_cast<float>(fa * x->weight)};
      x++;
    } else {
      const double value = fa * x->weight + fb * y->weight;
      if (passes(value, threshold)) *out++ = word{x->feature_number, static_cast<float>(value)};
      x++;
      y++;
    }
  }
  // At most one of these two loops does any work, since the merge ended when one side reached its
  // terminator.
  for (; x->feature_number != 0; x++) {
    *out++ = word{x->feature_number, static_cast<float>(fa * x->weight)};
  }
  for (; y->feature_number != 0; y++) {
    *out++ = word{y->feature_number, static_cast<float>(fb * y->weight)};
  }
  terminate(out);
  return create_svector_shallow(sum, nullptr, 1.0);
}

svector* multadd_ss(svector* a, svector* b, double fa, double fb) {
  return multadd_ss_r(a, b, fa, fb, 0);
}
svector* add_ss(svector* a, svector* b) {
  return multadd_ss_r(a, b, 1, 1, 0);
}
svector* add_ss_r(svector* a, svector* b, double threshold) {
  return multadd_ss_r(a, b, 1, 1, threshold);
}
svector* sub_ss(svector* a, svector* b) {
  return multadd_ss_r(a, b, 1, -1, 0);
}
svector* sub_ss_r(svector* a, svector* b, double threshold) {
  return multadd_ss_r(a, b, 1, -1, threshold);
}

// The zero test comes after rounding to float, so a product too small for a float is dropped as
// well. The result has factor 1, which lets add_list_ss_r pass in an element's factor to fold it
// into the weights.
svector* smult_s(svector* a, double f) {
  word* scaled = allocate_entries(entry_count(a->entries));
  word* out = scaled;
  for (const word* w = a->entries; w->feature_number != 0; w++) {
    const float weight = static_cast<float>(w->weight * f);
    if (weight != 0) *out++ = word{w->feature_number, weight};
  }
  terminate(out);
  return create_svector_shallow(scaled, copy_string(a->user_string), 1.0);
}

// Every shifted number must stay at 1 or above, since a 0 would read as the terminator and cut the
// vector short. Adding the same amount everywhere keeps the order.
svector* shift_s(svector* a, int32_t shift) {
  word* shifted = allocate_entries(entry_count(a->entries));
  word* out = shifted;
  for (const word* w = a->entries; w->feature_number != 0; w++) {
    *out++ = word{w->feature_number + shift, w->weight};
  }
  terminate(out);
  return create_svector_shallow(shifted, copy_string(a->user_string), a->factor);
}

svector* add_list_ss_r(svector* list, double threshold) {
  if (list == nullptr) return empty_vector();
  if (list->next == nullptr) return smult_s(list, list->factor);
  // The first two factors are applied here; from then on the partial sum enters with factor 1.
  svector* sum = multadd_ss_r(list, list->next, list->factor, list->next->factor, threshold);
  for (svector* element = list->next->next; element != nullptr; element = element->next) {
    svector* next_sum = multadd_ss_r(sum, element, 1.0, element->factor, threshold);
    // The old partial sum can go only after the merge that read it. The list's own elements are
    // never released here.
    free_svector(sum);
    sum = next_sum;
  }
  return sum;
}

// Copies all entries, already weighted, into one array, sorts it by feature and sums each run of
// equal numbers. Unlike the pairwise sum, it does not need the elements' entries in order.
svector* add_list_sort_ss_r(svector* list, double threshold) {
  if (list == nullptr) return empty_vector();
  size_t total = 0;
  for (svector* element = list; element != nullptr; element = element->next) {
    total += entry_count(element->entries);
  }
  word* all = allocate_entries(total);
  size_t position = 0;
  for (svector* element = list; element != nullptr; element = element->next) {
    for (const word* w = element->entries; w->feature_number != 0; w++) {
      all[position++] = word{w->feature_number, static_cast<float>(w->weight * element->factor)};
    }
  }
  if (total > 1) std::qsort(all, total, sizeof(word), compareup_word);

  // Merge runs of equal feature numbers in place: the write position never
  // passes the read position.
  size_t kept = 0;
  // With threshold 0, sorted entries 2:1, 2:-1, 5:3 lose feature 2, whose sum is 0, and keep 5:3
  // in the first slot. The terminator then goes to the second.
  for (size_t run = 0; run < total;) {
    const int32_t feature = all[run].feature_number;
    double weight = 0;
    for (; run < total && all[run].feature_number == feature; run++) weight += all[run].weight;
    if (passes(weight, threshold)) all[kept++] = word{feature, static_cast<float>(weight)};
  }
  terminate(all + kept);
  return create_svector_shallow(all, nullptr, 1.0);
}

// Finds the largest feature number, adds everything into a dense array of that size and converts
// back to sparse form. Memory therefore depends on the largest feature number, not on how many
// entries there are.
svector* add_list_ns_r(svector* list, double threshold) {
  int32_t largest = 0;
  for (svector* element = list; element != nullptr; element = element->next) {
    for (const word* w = element->entries; w->feature_number != 0; w++) {
      if (w->feature_number > largest) largest = w->feature_number;
    }
  }
  auto* dense =
      static_cast<double*>(my_malloc(sizeof(double) * (static_cast<size_t>(largest) + 1)));
  for (int32_t i = 0; i <= largest; i++) dense[i] = 0;
  for (svector* element = list; element != nullptr; element = element->next) {
    for (const word* w = element->entries; w->feature_number != 0; w++) {
      // Products and sums stay in double here, whereas the sorting variant rounds each weighted
      // entry to float first, so low bits can differ.
      dense[w->feature_number] += w->weight * element->factor;
    }
  }
  svector* sum = create_svector_n_r(dense, largest, nullptr, 1.0, threshold);
  my_free(dense);
  return sum;
}

svector* add_list_ss(svector* list) {
  return add_list_ss_r(list, 0);
}
svector* add_list_sort_ss(svector* list) {
  return add_list_sort_ss_r(list, 0);
}
svector* add_list_ns(svector* list) {
  return add_list_ns_r(list, 0);
}

svector* add_dual_list_ss_r(svector* a, svector* b, double threshold) {
  return sum_of_joined(a, b, threshold, add_list_ss_r);
}
svector* add_dual_list_sort_ss_r(svector* a, svector* b, double threshold) {
  return sum_of_joined(a, b, threshold, add_list_sort_ss_r);
}
svector* add_dual_list_ns_r(svector* a, svector* b, double threshold) {
  return sum_of_joined(a, b, threshold, add_list_ns_r);
}
