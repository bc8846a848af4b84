// SVM model files and alpha files; copies and release of model records.
//
// A model file carries the feature numbers as they are stored (from 1); it is
// read in label-first mode, which keeps them as written, so a written model
// reads back equal (weights are written with 8 significant digits).
#ifndef CORVANE_SVM_MODEL_FILES_H
#define CORVANE_SVM_MODEL_FILES_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "host/file.h"
#include "svm/svm_common.h"
#include "svm/text_file.h"

// Fatal "modelfile could not be opened".
void write_model(const std::string& file, model* model);
// A new model (release with free_model(model, 1)); sv_position and
// linear_weights are null. Fatal on a wrong version or a malformed line.
model* read_model(const std::string& file);

// A model file read line by line: what the SVM and the multi-class model files
// share. Opening reads the version line into line.text (empty when the file is).
struct model_file_lines {
  text_scan scan;
  line_buffer line;
  File input;
  int32_t line_number = 1;

  // Fatal `open_failure` when the file cannot be opened.
  model_file_lines(const std::string& file, const char* open_failure);
  ~model_file_lines();
  model_file_lines(const model_file_lines&) = delete;
  model_file_lines& operator=(const model_file_lines&) = delete;

  // The next header line; fatal naming it when it is missing or, for the
  // readers of values, when it does not start with one.
  char* next_header_line();
  void read_integers(std::initializer_list<int32_t*> values);
  void read_doubles(std::initializer_list<double*> values);
};

// The rest of a model file after the header lines of its own kind: the kernel,
// the sizes, b and the support vectors (alpha and support_vectors, entry 0
// unused; sv_position and linear_weights null). With keep_groups, each line's
// "qid:" becomes its vector's kernel_group.
void read_model_body(model_file_lines& lines, model* m, bool keep_groups);

// Deep copy: new support vectors with copied lists (slack index 0, dual_slot 0,
// no example_classes); sv_position null; linear_weights copied when present.
model* copy_model(model* source);
// Linear kernels: a new model whose single support vector is the weight vector.
model* compact_linear_model(model* source);
// deep != 0 also releases the support vectors with their lists; null does nothing.
void free_model(model* model, int32_t deep);

// One line "%.18g" of labels[i] * alpha[i] per example.
void write_alphas(const std::string& file, double* alpha, int32_t* labels, int32_t n);
// A new array of n doubles (my_free it); fatal when the file has fewer.
double* read_alphas(const std::string& file, int32_t n);

#endif
