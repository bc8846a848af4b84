// The R layer's stop test for the outer loop. The written test compares two
// successive objectives; with supervision the objective carries the
// classifier's slack, re-solved to a fixed tolerance every iteration, so it
// moves up and down by several per cent for ever and that test rarely fires,
// or fires on one lucky step. Means over a window average that noise out, and
// only a fall of the mean counts as progress: a mean that no longer falls has
// nothing left to gain.
#ifndef CORVANE_MODEL_STOP_RULE_H
#define CORVANE_MODEL_STOP_RULE_H

#include <vector>

// (mean of the `window` objectives before the last window - mean of the last
// `window`) / |the former|, or 0 when the mean rose; negative (no verdict yet)
// while fewer than 2 * window objectives exist or the earlier mean is 0; NaN
// once an objective is not a number. Each mean sums in iteration order.
double windowed_decrease(const std::vector<double>& objectives, int window);

#endif
