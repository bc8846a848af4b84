// The host interface as the C++ tests link it: output is captured in memory.
#ifndef CORVANE_TESTS_HOST_CAPTURE_H
#define CORVANE_TESTS_HOST_CAPTURE_H

#include <string>

namespace host_capture {

// Everything printed to the console / error stream since the last clear().
const std::string& console();
const std::string& errors();
void clear();

// The next check_interrupt() calls throw host::Interrupted after `after` more
// checks have passed; -1 disables.
void interrupt_after(int after);

}  // namespace host_capture

#endif
