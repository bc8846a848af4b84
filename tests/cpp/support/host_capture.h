// The host interface as the C++ tests link it: output is captured in memory.
#ifndef CORVANE_TESTS_HOST_CAPTURE_H
#define CORVANE_TESTS_HOST_CAPTURE_H

#include <string>

namespace host_capture {

// Everything printed to the console / error stream since the last clear().
const std::string& console();
const std::string& errors();
void clear();

// R's side of the host (print, vprint, print_error, check_interrupt) may be
// called only on the thread that started the process, as in the package only
// R's thread may call R. A call from another thread goes to `handler` with the
// function's name; unless a test build sets another, it aborts the process.
using OffThreadHandler = void (*)(const char* function);
void set_off_thread_handler(OffThreadHandler handler);

// The next check_interrupt() calls throw host::Interrupted after `after` more
// checks have passed; -1 disables.
void interrupt_after(int after);

}  // namespace host_capture

#endif
