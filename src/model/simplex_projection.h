// The Euclidean projection of a topic column onto the probability simplex, as
// dictionary learning applies it after every minimiser step.
#ifndef CORVANE_MODEL_SIMPLEX_PROJECTION_H
#define CORVANE_MODEL_SIMPLEX_PROJECTION_H

#include <cstdint>
#include <vector>

// v[0..n) <- lo + the projection of (v - lo) onto {u >= 0, sum u = z}, found by
// randomised pivoting (linear in n in expectation, equal values included).
// `values` is the caller's work list, so that threads can project different
// columns at once. Returns the entries the pivoting compared: the work done.
std::int64_t project_onto_simplex(double* v, int n, double z, double lo,
                                  std::vector<double>& values);

#endif
