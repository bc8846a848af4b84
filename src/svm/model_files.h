// SVM model files and alpha files; copies and release of model records.
//
// A model file carries the feature numbers as they are stored (from 1); it is
// read in label-first mode, which keeps them as written, so a written model
// reads back equal (weights are written with 8 significant digits).
#ifndef CORVANE_SVM_MODEL_FILES_H
#define CORVANE_SVM_MODEL_FILES_H

#include <string>

#include "svm/svm_common.h"

// Fatal "modelfile could not be opened".
void write_model(const std::string& file, model* model);
// A new model (release with free_model(model, 1)); sv_position and
// linear_weights are null. Fatal on a wrong version or a malformed line.
model* read_model(const std::string& file);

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
