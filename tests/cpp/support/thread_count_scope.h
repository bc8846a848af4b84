// The process-wide thread count set for one scope, for tests that compare counts.
#ifndef CORVANE_TESTS_THREAD_COUNT_SCOPE_H
#define CORVANE_TESTS_THREAD_COUNT_SCOPE_H

#include "numeric/threads.h"

class Threads {
 public:
  explicit Threads(int n) : previous_(set_thread_count(n)) {}
  ~Threads() { set_thread_count(previous_); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int previous_;
};

#endif
