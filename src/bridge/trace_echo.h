// Live training progress: the driver appends one line per outer iteration to
// its likelihood trace file; while a TraceEcho is installed, every interrupt
// check prints the lines added since the last check, so progress appears as it
// happens without the core knowing about it.
#ifndef CORVANE_BRIDGE_TRACE_ECHO_H
#define CORVANE_BRIDGE_TRACE_ECHO_H

#include <chrono>
#include <string>

namespace host {

class TraceEcho {
 public:
  // path: the trace file (it may not exist yet); supervised: its lines carry
  // one more leading column.
  TraceEcho(std::string path, bool supervised);
  ~TraceEcho();
  TraceEcho(const TraceEcho&) = delete;
  TraceEcho& operator=(const TraceEcho&) = delete;

  // Prints every complete line appended since the last poll. Never throws: a
  // trace that cannot be read simply prints nothing.
  void poll() noexcept;

 private:
  std::string path_;
  bool supervised_;
  long offset_ = 0;
  int iteration_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Called by check_interrupt: polls the installed echo, if any.
void poll_trace_echo() noexcept;

}  // namespace host

#endif
