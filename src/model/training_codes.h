// The word and document codes of a whole corpus, in two contiguous blocks,
// exposed through the row-pointer views the coding routines take. The word codes
// are left unset: training's start writes every one, on its threads, so that the
// gigabyte they may take is not first cleared on one.
#ifndef CORVANE_MODEL_TRAINING_CODES_H
#define CORVANE_MODEL_TRAINING_CODES_H

#include <memory>
#include <vector>

#include "corpus/corpus.h"

struct TrainingCodes {
  TrainingCodes(const Corpus& corpus, int K);

  std::vector<double*> theta;  // D rows of K
  std::vector<double**> s;     // per document, one row of K per distinct word

  // The word codes' pages back to the system (release_pages.h): their values are
  // gone, ahead of the block's own release.
  void release_word_codes();

 private:
  std::vector<double> theta_values_;
  std::unique_ptr<double[]> word_values_;
  size_t word_entries_ = 0;
  std::vector<double*> word_rows_;
};

#endif
