// The host interface as the package links it: R's console, error stream and
// interrupt flag (and the time limits that R checks with it).
#include "host/host_io.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include "bridge/stop_signal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace host {

namespace {

// What an R call under R_tryCatchError ran into: nothing, or an R error (a
// time limit) and its text.
struct CaughtError {
  bool error = false;
  char message[512] = "";
};

SEXP keep_error(SEXP condition, void* data) {
  auto* caught = static_cast<CaughtError*>(data);
  caught->error = true;
  // A condition is a list whose first element is its message.
  if (TYPEOF(condition) == VECSXP && Rf_length(condition) > 0 &&
      TYPEOF(VECTOR_ELT(condition, 0)) == STRSXP && Rf_length(VECTOR_ELT(condition, 0)) > 0) {
    // Copied into a plain buffer: nothing here may throw across R's frames.
    std::snprintf(caught->message, sizeof(caught->message), "%s",
                  R_CHAR(STRING_ELT(VECTOR_ELT(condition, 0), 0)));
  }
  return R_NilValue;
}

// The text and stream of one write, and what it ran into.
struct Write {
  const char* text;
  bool error_stream;
  CaughtError caught;
};

SEXP write_r(void* data) {
  const Write& w = *static_cast<Write*>(data);
  if (w.error_stream) {
    REprintf("%s", w.text);
  } else {
    Rprintf("%s", w.text);
  }
  return R_NilValue;
}

void write_catching_errors(void* data) {
  R_tryCatchError(write_r, data, keep_error, &static_cast<Write*>(data)->caught);
}

// Output can run R code (a sink into a text connection), and with it R's time
// limits: an R error there must end the call as an exception, not jump over
// the C++ frames that called print.
void write(const char* format, va_list args, bool error_stream) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (length < 0) return;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  Write w{text.c_str(), error_stream, {}};
  if (!R_ToplevelExec(write_catching_errors, &w)) throw Interrupted();
  if (w.caught.error) throw FatalError(w.caught.message);
}

}  // namespace

void vprint(const char* format, va_list args) {
  write(format, args, false);
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(format, args, false);
  va_end(args);
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(format, args, true);
  va_end(args);
}

namespace {

SEXP poll_r(void*) {
  R_CheckUserInterrupt();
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
  CaughtError outcome;
  if (!R_ToplevelExec(poll_catching_errors, &outcome)) throw Interrupted();
  if (outcome.error) throw FatalError(outcome.message);
}

}  // namespace host
