/*
 * Replaces the host's output and interrupt calls with in-memory state. Each host function first
 * checks its thread, then appends formatted text to a string or advances the interrupt countdown.
 * The strings and countdown have no lock, so use them from the host thread only.
 */
#include "host_capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/host_io.h"

namespace {
std::string console_text;
std::string error_text;
int checks_until_interrupt = -1;

void abort_off_thread(const char* function) {
  std::fprintf(stderr, "host::%s called from a thread other than the host's\n", function);
  std::abort();
}

const std::thread::id host_thread = std::this_thread::get_id();
// Constant-initialised, so a handler installed by another file's static initialiser is not
// overwritten later.
std::atomic<host_capture::OffThreadHandler> off_thread_handler{abort_off_thread};

void require_host_thread(const char* function) {
  if (std::this_thread::get_id() != host_thread) off_thread_handler.load()(function);
}
}  // namespace

namespace host_capture {
const std::string& console() {
  return console_text;
}
const std::string& errors() {
  return error_text;
}
// Leaves the interrupt countdown and the handler as they are.
void clear() {
  console_text.clear();
  error_text.clear();
}
void set_off_thread_handler(OffThreadHandler handler) {
  off_thread_handler.store(handler);
}
void interrupt_after(int after) {
  checks_until_interrupt = after;
}
}  // namespace host_capture

namespace host {

void vprint(const char* format, va_list args) {
  require_host_thread("vprint");
  console_text += vformat(format, args);
}

void print(const char* format, ...) {
  require_host_thread("print");
  va_list args;
  va_start(args, format);
  console_text += vformat(format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  require_host_thread("print_error");
  va_list args;
  va_start(args, format);
  error_text += vformat(format, args);
  va_end(args);
}

void check_interrupt() {
  require_host_thread("check_interrupt");
  if (checks_until_interrupt < 0) return;
  if (checks_until_interrupt == 0) {
    // Disarms before throwing, so one arming throws once: after interrupt_after(2), two checks
    // pass, the third throws and later ones pass.
    checks_until_interrupt = -1;
    throw Interrupted();
  }
  --checks_until_interrupt;
}

}  // namespace host
