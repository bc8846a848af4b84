// Cross-validation folds: fold c of n holds out the c-th block of
// num_docs / n documents; the last fold also takes the remainder.
#include "corpus/corpus.h"

namespace {

bool held_out(int i, int block, int nfolds, int fold) {
  // With 10 documents and 3 folds the block is 3: fold 1 holds out 0 to 2, fold 2 holds out 3 to
  // 5, and fold 3 holds out 6 to 9.
  if (i < block * (fold - 1)) return false;
  return fold >= nfolds || i < block * fold;
}

std::unique_ptr<Corpus> select(const Corpus& corpus, int nfolds, int fold, bool want_held_out) {
  auto result = std::make_unique<Corpus>();
  if (nfolds <= 0) return result;
  // With more folds than documents the block is 0, so the last fold holds out everything and the
  // earlier ones nothing.
  const int block = corpus.num_docs / nfolds;
  for (int i = 0; i < corpus.num_docs; ++i) {
    // Opposite flags with equal fold arguments split the corpus without overlap, in its original
    // order. num_terms grows only from the copied documents, so the two halves can differ in it.
    if (held_out(i, block, nfolds, fold) == want_held_out) result->add_copy(corpus.docs[i]);
  }
  return result;
}

// The same rule applied inside each of eight consecutive groups of 100.
std::unique_ptr<Corpus> select_grouped(const Corpus& corpus, int nfolds, int fold,
                                       bool want_held_out) {
  constexpr int kGroups = 8;
  constexpr int kGroupSize = 100;
  // Tested before nfolds, so a wrong size yields null while a non-positive nfolds yields an empty
  // corpus.
  if (corpus.num_docs != kGroups * kGroupSize) return nullptr;
  auto result = std::make_unique<Corpus>();
  if (nfolds <= 0) return result;
  // For 3 folds the block is 33, and fold 3 holds out 66 to 99 of each group, 272 documents
  // altogether.
  const int block = kGroupSize / nfolds;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kGroupSize; ++i) {
      if (held_out(i, block, nfolds, fold) == want_held_out) {
        result->add_copy(corpus.docs[g * kGroupSize + i]);
      }
    }
  }
  return result;
}

}  // namespace

std::unique_ptr<Corpus> Corpus::get_traindata(const int& nfolds, const int& fold) const {
  return select(*this, nfolds, fold, false);
}

std::unique_ptr<Corpus> Corpus::get_testdata(const int& nfolds, const int& fold) const {
  return select(*this, nfolds, fold, true);
}

std::unique_ptr<Corpus> Corpus::get_traindata2(const int& nfolds, const int& fold) const {
  return select_grouped(*this, nfolds, fold, false);
}

std::unique_ptr<Corpus> Corpus::get_testdata2(const int& nfolds, const int& fold) const {
  return select_grouped(*this, nfolds, fold, true);
}
