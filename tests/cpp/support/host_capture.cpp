/*
 * Implements the host output and interrupt functions in memory, so a test can read what was
 * printed and choose when check_interrupt throws.
 */
#include "host_capture.h"

#include "host/host_io.h"

namespace {
std::string console_text;
std::string error_text;
int checks_until_interrupt = -1;
}  // namespace

namespace host_capture {
const std::string& console() {
  return console_text;
}
const std::string& errors() {
  return error_text;
}
void clear() {
  console_text.clear();
  error_text.clear();
}
void interrupt_after(int after) {
  checks_until_interrupt = after;
}
}  // namespace host_capture

namespace host {

void vprint(const char* format, va_list args) {
  console_text += vformat(format, args);
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_text += vformat(format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_text += vformat(format, args);
  va_end(args);
}

void check_interrupt() {
  if (checks_until_interrupt < 0) return;
  // After interrupt_after(2) two calls pass (2 to 1, 1 to 0) and the third throws; the counter is
  // set back to -1 first, so later calls pass again.
  if (checks_until_interrupt == 0) {
    checks_until_interrupt = -1;
    throw Interrupted();
  }
  --checks_until_interrupt;
}

}  // namespace host
