// In the test build a call of R's side of the host from another thread fails
// the running test instead of aborting the whole run.
#include <gtest/gtest.h>

#include "host_capture.h"

namespace {

void fail_off_thread(const char* function) {
  ADD_FAILURE() << "host::" << function
                << " called from a helper thread: only the calling thread may talk to R";
}

const bool installed = [] {
  host_capture::set_off_thread_handler(fail_off_thread);
  return true;
}();

}  // namespace
