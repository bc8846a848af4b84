// The word and document codes of a whole corpus, in two contiguous blocks,
// exposed through the row-pointer views the coding routines take.
#ifndef CORVANE_MODEL_TRAINING_CODES_H
#define CORVANE_MODEL_TRAINING_CODES_H

#include <vector>

#include "corpus/corpus.h"

struct TrainingCodes {
  TrainingCodes(const Corpus& corpus, int K);

  std::vector<double*> theta;  // D rows of K
  std::vector<double**> s;     // per document, one row of K per distinct word

 private:
  std::vector<double> theta_values_;
  std::vector<double> word_values_;
  std::vector<double*> word_rows_;
};

#endif
