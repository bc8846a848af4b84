// Processor time of the process, from the C library's clock.
#include "host/timer.h"

#include <ctime>

double get_runtime() {
  const clock_t now = std::clock();
  return static_cast<double>(now) * 100.0 / static_cast<double>(CLOCKS_PER_SEC);
}
