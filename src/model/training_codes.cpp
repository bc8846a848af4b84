/*
 * Sizes both blocks from the corpus's document lengths, then lays row pointers over them, so
 * reallocating either block would leave the views dangling.
 */
#include "model/training_codes.h"

#include "numeric/release_pages.h"

TrainingCodes::TrainingCodes(const Corpus& corpus, int K) {
  const size_t D = static_cast<size_t>(corpus.num_docs);
  size_t words = 0;
  for (const Document& doc : corpus.docs) words += static_cast<size_t>(doc.length);
  theta_values_.resize(D * K);
  word_entries_ = words * K;
  word_values_.reset(new double[word_entries_]);
  word_rows_.resize(words);
  theta.resize(D);
  s.resize(D);
  size_t row = 0;
  for (size_t d = 0; d < D; ++d) {
    theta[d] = theta_values_.data() + d * K;
    s[d] = word_rows_.data() + row;
    for (int j = 0; j < corpus.docs[d].length; ++j, ++row) {
      // Rows run on across documents: with lengths 3 and 2, the second document owns rows 3 and 4.
      word_rows_[row] = word_values_.get() + row * K;
    }
  }
}

void TrainingCodes::release_word_codes() {
  release_pages(word_values_.get(), word_entries_ * sizeof(double));
}
