// The model list: the six-element R list a training call returns and a
// prediction call reads back.
#ifndef CORVANE_BRIDGE_MODEL_LIST_H
#define CORVANE_BRIDGE_MODEL_LIST_H

#include <Rinternals.h>

#include <string>

class Corvane;

// A new (unprotected) list holding copies of the model's state; element 6
// names `dir`. R allocation failures surface as host::RUnwind.
SEXP model_to_list(const Corvane& model, const std::string& dir);

#include <memory>

// Rebuilds a model from the first five elements of a model list, or fails
// with "model_ is not a valid model list." when its shape is not one that
// model_to_list makes.
std::unique_ptr<Corvane> model_from_list(SEXP list, const std::string& dir);
#endif
