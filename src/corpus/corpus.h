// A collection of documents with the vocabulary size they imply: readers for
// the text formats, reordering, and cross-validation folds.
#ifndef CORVANE_CORPUS_CORPUS_H
#define CORVANE_CORPUS_CORPUS_H

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus/document.h"

class Corpus {
 public:
  Corpus() = default;

  // Text format: per document "%10d" words, "%d" label, then words "%10d:%10d" pairs.
  void read_data(const std::string& filename, int unused = 0);
  // Text format: four integers (ignored, label + 1, ignored, words), then pairs.
  void read_flickr_data(const std::string& filename, int unused = 0);

  // 100 * num_docs random swaps, seeded from the clock.
  void shuffle();
  // Document i becomes the one at position order[i] of the file's list.
  void reorder(const std::string& filename);

  // Training / held-out documents of fold `fold` (from 1) of `nfolds`.
  std::unique_ptr<Corpus> get_traindata(const int& nfolds, const int& fold) const;
  std::unique_ptr<Corpus> get_testdata(const int& nfolds, const int& fold) const;
  // The same inside eight groups of 100; null unless the corpus has 800 documents.
  std::unique_ptr<Corpus> get_traindata2(const int& nfolds, const int& fold) const;
  std::unique_ptr<Corpus> get_testdata2(const int& nfolds, const int& fold) const;

  int max_corpus_length() const;
  // Distinct word-document pairs: the sum of the documents' lengths.
  std::int64_t total_length() const;

  // Appends a copy of `doc` (lossaug_label reset) and widens num_terms for its ids.
  void add_copy(const Document& doc);
  // Widens num_terms so that term id t fits: num_terms becomes t + 1 when t >= it.
  // Id INT_MAX would need a vocabulary of 2^31 terms, which no int holds: the
  // count stops at INT_MAX, a size that training refuses as too large.
  void note_term(int t) {
    if (t >= num_terms) num_terms = t < INT_MAX ? t + 1 : INT_MAX;
  }

  std::vector<Document> docs;
  int num_terms = 0;
  int num_docs = 0;
};

#endif
