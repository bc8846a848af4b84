// Small builders for model tests: documents, corpora and code storage in the
// shapes the coding routines take (row pointers of K doubles per word).
#ifndef CORVANE_TESTS_MODEL_BUILDERS_H
#define CORVANE_TESTS_MODEL_BUILDERS_H

#include <utility>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/document.h"

namespace model_test {

inline Document make_document(const std::vector<std::pair<int, int>>& word_counts, int label = 0) {
  Document doc;
  doc.label = label;
  for (const auto& [word, count] : word_counts) {
    doc.words.push_back(word);
    doc.counts.push_back(count);
    doc.total += count;
  }
  doc.length = static_cast<int>(word_counts.size());
  return doc;
}

// Fills the corpus fields directly; num_terms is the given vocabulary size.
inline Corpus make_corpus(std::vector<Document> docs, int num_terms) {
  Corpus corpus;
  corpus.docs = std::move(docs);
  corpus.num_docs = static_cast<int>(corpus.docs.size());
  corpus.num_terms = num_terms;
  return corpus;
}

// The codes of one document: N word codes of K values and theta.
struct DocumentCodes {
  DocumentCodes(int N, int K, double start = 0.0)
      : words(N, std::vector<double>(K, start)), theta(K, 0.0) {
    for (auto& row : words) rows.push_back(row.data());
  }
  DocumentCodes(const DocumentCodes& other) : words(other.words), theta(other.theta) {
    for (auto& row : words) rows.push_back(row.data());
  }
  DocumentCodes& operator=(const DocumentCodes&) = delete;
  std::vector<std::vector<double>> words;
  std::vector<double*> rows;
  std::vector<double> theta;
};

// The codes of a whole corpus, with the double** / double*** views the model takes.
struct CorpusCodes {
  CorpusCodes(const Corpus& corpus, int K) {
    docs.reserve(corpus.docs.size());
    for (const Document& doc : corpus.docs) docs.emplace_back(doc.length, K);
    for (auto& d : docs) {
      word_rows.push_back(d.rows.data());
      theta_rows.push_back(d.theta.data());
    }
  }
  CorpusCodes(const CorpusCodes&) = delete;
  CorpusCodes& operator=(const CorpusCodes&) = delete;
  std::vector<DocumentCodes> docs;
  std::vector<double**> word_rows;
  std::vector<double*> theta_rows;
};

}  // namespace model_test

#endif
