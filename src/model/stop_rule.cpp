#include "model/stop_rule.h"

#include <cmath>

double windowed_decrease(const std::vector<double>& objectives, int window) {
  const auto n = static_cast<long>(objectives.size());
  if (window < 1 || n < 2L * window) return -1;
  double recent = 0, before = 0;
  for (long i = n - 2L * window; i < n - window; ++i) before += objectives[i];
  for (long i = n - window; i < n; ++i) recent += objectives[i];
  recent /= window;
  before /= window;
  if (before == 0) return -1;
  const double decrease = (before - recent) / std::fabs(before);
  // NaN passes through: no threshold passes it, and the loop ends on it.
  return decrease < 0 ? 0.0 : decrease;
}
