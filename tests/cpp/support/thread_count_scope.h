// The process-wide thread count set for one scope, for tests that compare counts;
// within it even the smallest pass runs on every thread.
#ifndef CORVANE_TESTS_THREAD_COUNT_SCOPE_H
#define CORVANE_TESTS_THREAD_COUNT_SCOPE_H

#include "numeric/threads.h"

class Threads {
 public:
  explicit Threads(int n)
      : previous_(set_thread_count(n)), previous_work_(set_work_per_thread(1)) {}
  ~Threads() {
    set_thread_count(previous_);
    set_work_per_thread(previous_work_);
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int previous_;
  std::int64_t previous_work_;
};

#endif
