// The host interface as the package links it: R's console, error stream and
// interrupt flag (and the time limits that R checks with it).
#include "host/host_io.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "bridge/stop_signal.h"

#include <chrono>
#include <cstdio>

namespace host {

void vprint(const char* format, va_list args) {
  Rvprintf(format, args);
}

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

// What the check ran into: nothing, or an R error (a time limit) and its text.
struct CheckOutcome {
  bool error = false;
  char message[512] = "";
};

SEXP poll_r(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP keep_error(SEXP condition, void* data) {
  auto* outcome = static_cast<CheckOutcome*>(data);
  outcome->error = true;
  // A condition is a list whose first element is its message.
  if (TYPEOF(condition) == VECSXP && Rf_length(condition) > 0 &&
      TYPEOF(VECTOR_ELT(condition, 0)) == STRSXP && Rf_length(VECTOR_ELT(condition, 0)) > 0) {
    // Copied into a plain buffer: nothing here may throw across R's frames.
    std::snprintf(outcome->message, sizeof(outcome->message), "%s",
                  R_CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0)));
  }
  return R_NilValue;
}

void poll_catching_errors(void* data) {
  R_tryCatchError(poll_r, nullptr, keep_error, data);
}

}  // namespace

void check_interrupt() {
  if (take_stop_request()) throw Interrupted();
  // Catching R's errors runs R code (tens of microseconds), so R is asked at
  // most every few milliseconds however often the core checks.
  using clock = std::chrono::steady_clock;
  static clock::time_point last_check;
  const clock::time_point now = clock::now();
  if (now - last_check < std::chrono::milliseconds(5)) return;
  last_check = now;
  // R_ToplevelExec stops R's longjmp at its own boundary, so no C++ frame is
  // skipped; it returns FALSE only for a user interrupt, because an error (what
  // an R time limit raises) is caught inside it and must reach R as that error.
  CheckOutcome outcome;
  if (!R_ToplevelExec(poll_catching_errors, &outcome)) throw Interrupted();
  if (outcome.error) throw FatalError(outcome.message);
}

}  // namespace host
