// Where the time of the last training went, and the totals its last outer
// iteration added up; read by the benchmarks and the tests.
#ifndef CORVANE_MODEL_TRAINING_PROFILE_H
#define CORVANE_MODEL_TRAINING_PROFILE_H

#include <cstdint>

struct TrainingProfile {
  int iterations = 0;                   // outer iterations run
  double coding_seconds = 0;            // wall time of the coding passes inside the loop
  double dict_seconds = 0;              // wall time of dictionary learning
  double classifier_seconds = 0;        // wall time of the classifier steps
  std::int64_t coding_pair_passes = 0;  // distinct word-document pairs coded, times passes
  double objective = 0;                 // of the last outer iteration, classifier term included
  double poisson = 0;                   // its Poisson term
  std::int64_t word_code_entries = 0;   // K per distinct word-document pair, at the end
  std::int64_t word_code_zeros = 0;     // of them exactly zero
};

#endif
