// One labelled bag of words and the per-document slots that training and
// prediction fill in.
#ifndef CORVANE_CORPUS_DOCUMENT_H
#define CORVANE_CORPUS_DOCUMENT_H

#include <vector>

struct Document {
  int label = 0;                     // class label, from 0
  int pred_label = -1;               // label predicted from the document code; -1 without classes
  int lossaug_label = -1;            // loss-augmented label of primal coupling; -1: none yet
  double likelihood = 0;             // coding objective, set by prediction and evaluation
  std::vector<double> class_scores;  // num_labels scores, set by prediction and evaluation
  std::vector<int> words;            // term ids of the distinct words, from 0
  std::vector<int> counts;           // count of each word, parallel to words
  int length = 0;                    // number of entries of words and counts
  int total = 0;                     // sum of counts
};

#endif
