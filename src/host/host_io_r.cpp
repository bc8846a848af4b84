// The host interface as the package links it: R's console, error stream and
// interrupt flag.
#include "host/host_io.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "host/trace_echo.h"

namespace host {

void vprint(const char* format, va_list args) { Rvprintf(format, args); }

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  REvprintf(format, args);
  va_end(args);
}

namespace {
void check_interrupt_in_r(void*) { R_CheckUserInterrupt(); }
}  // namespace

void check_interrupt() {
  poll_trace_echo();
  // R_ToplevelExec stops R's longjmp at its own boundary, so no C++ frame is
  // skipped; it returns FALSE when an interrupt or a time limit fired.
  if (!R_ToplevelExec(check_interrupt_in_r, nullptr)) throw Interrupted();
}

}  // namespace host
