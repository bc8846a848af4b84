// The two plain-text corpus formats. Both read until the first field that does
// not parse; a truncated last document keeps only the pairs that were read.
#include <cstdio>

#include "corpus/corpus.h"
#include "host/file.h"

namespace {

// Reads n "%10d:%10d" pairs into doc; stops early at a malformed pair.
void read_pairs(FILE* file, int n, Document& doc, Corpus& corpus) {
  for (int j = 0; j < n; ++j) {
    int word = 0;
    int count = 0;
    if (std::fscanf(file, "%10d:%10d", &word, &count) != 2) break;
    doc.words.push_back(word);
    doc.counts.push_back(count);
    doc.total += count;
    corpus.note_term(word);
  }
  doc.length = static_cast<int>(doc.words.size());
}

void start(Corpus& corpus) {
  corpus.docs.clear();
  corpus.num_docs = 0;
  corpus.num_terms = 0;
}

}  // namespace

void Corpus::read_data(const std::string& filename, int) {
  start(*this);
  File input = try_open_file(filename, "r");
  if (!input) return;
  std::FILE* file = input.get();
  int length = 0;
  while (std::fscanf(file, "%10d", &length) == 1) {
    Document doc;
    if (std::fscanf(file, "%d", &doc.label) != 1) break;
    if (length > 0) doc.words.reserve(length), doc.counts.reserve(length);
    read_pairs(file, length, doc, *this);
    docs.push_back(std::move(doc));
  }
  input.reset();
  num_docs = static_cast<int>(docs.size());
}

void Corpus::read_flickr_data(const std::string& filename, int) {
  start(*this);
  File input = try_open_file(filename, "r");
  if (!input) return;
  std::FILE* file = input.get();
  int ignored_first = 0, label_plus_one = 0, ignored_third = 0, length = 0;
  while (std::fscanf(file, "%d %d %d %d", &ignored_first, &label_plus_one, &ignored_third,
                     &length) == 4) {
    Document doc;
    doc.label = label_plus_one - 1;
    if (length > 0) doc.words.reserve(length), doc.counts.reserve(length);
    read_pairs(file, length, doc, *this);
    docs.push_back(std::move(doc));
  }
  input.reset();
  num_docs = static_cast<int>(docs.size());
}
