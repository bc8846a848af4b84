// What a training needs to go on from the end of an iteration as if it had
// never stopped, besides the shards' word codes: the loop's counters, the trace
// so far, the model's dictionary and classifier, and every document's
// loss-augmented label. A checkpoint hands one out; a resumed training reads it.
#ifndef CORVANE_MODEL_TRAINING_RESUME_H
#define CORVANE_MODEL_TRAINING_RESUME_H

#include <string>
#include <vector>

#include "model/training_output.h"

struct LoopState {
  int iterations = 0;     // outer iterations done
  int checkpoint = 1;     // the next checkpoint file's number
  double change = 1.0;    // relative change of the last iteration
  double previous = 1.0;  // objective of the last iteration
};

struct TrainingResume {
  LoopState loop;
  std::vector<TraceValues> trace;
  std::vector<double> beta;  // V rows of K
  std::vector<double> eta;   // K*L
  std::vector<double> mu;    // D*L
  double eta_offset = 0;
  double svm_objective = 0;
  double doc_loss = 0;
  double C = 0;
  std::vector<int> lossaug;  // per document
  std::string codes_dir;     // where the shards' word codes of the checkpoint are
};

#endif
