// Corpus bookkeeping that every filler shares, plus shuffling and reordering.
#include "corpus/corpus.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "host/file.h"
#include "numeric/c_rand.h"

void Corpus::add_copy(const Document& doc) {
  // The prediction fields `pred_label`, `likelihood` and `class_scores` are not carried over; they
  // keep their defaults in the copy.
  Document copy;
  copy.label = doc.label;
  copy.length = doc.length;
  copy.total = doc.total;
  copy.words = doc.words;
  copy.counts = doc.counts;
  copy.lossaug_label = -1;
  // Must run before the move below, which takes the word list out of `copy`.
  for (int t : copy.words) note_term(t);
  docs.push_back(std::move(copy));
  num_docs = static_cast<int>(docs.size());
}

int Corpus::max_corpus_length() const {
  int longest = 0;
  for (const Document& doc : docs) longest = std::max(longest, doc.length);
  return longest;
}

std::int64_t Corpus::total_length() const {
  std::int64_t total = 0;
  for (const Document& doc : docs) total += doc.length;
  return total;
}

void Corpus::shuffle() {
  // An empty corpus has to leave here, since the draws below take a remainder by num_docs.
  if (num_docs <= 0) return;
  c_srand(static_cast<unsigned int>(std::time(nullptr)));
  for (long i = 0; i < 100L * num_docs; ++i) {
    const int a = c_rand() % num_docs;
    const int b = c_rand() % num_docs;
    if (a != b) std::swap(docs[a], docs[b]);
  }
}

void Corpus::reorder(const std::string& filename) {
  File input = try_open_file(filename, "r");
  if (!input) return;
  std::FILE* file = input.get();
  std::vector<int> order;
  int position = 0;
  while (std::fscanf(file, "%10d", &position) == 1) order.push_back(position);
  input.reset();
  // A list that is not a permutation of 0..num_docs-1 would read or drop
  // records; keep the corpus as it is then.
  std::vector<bool> seen(docs.size(), false);
  if (order.size() < docs.size()) return;
  for (size_t i = 0; i < docs.size(); ++i) {
    const int p = order[i];
    // The range test comes first because p indexes `seen`. With repeats refused too, docs.size()
    // accepted entries must cover every position once; further entries in the list are ignored.
    if (p < 0 || p >= num_docs || seen[p]) return;
    seen[p] = true;
  }
  std::vector<Document> before = std::move(docs);
  docs.clear();
  docs.reserve(before.size());
  // Each record is moved from exactly once, which is why the order was checked before `docs` was
  // emptied. With documents A B C, the list 2 0 1 gives C A B.
  for (size_t i = 0; i < before.size(); ++i) docs.push_back(std::move(before[order[i]]));
}
