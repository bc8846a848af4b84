// Runs the body of an entry point so that no R error ever longjmps over a live
// C++ frame: exceptions end the body, its objects are destroyed, and only then
// is the R error (or interrupt, or R's own pending unwind) raised.
#ifndef CORVANE_BRIDGE_CALL_GUARD_H
#define CORVANE_BRIDGE_CALL_GUARD_H

#include <Rinternals.h>

#include <csetjmp>
#include <exception>
#include <new>
#include <utility>

#include "bridge/stop_signal.h"
#include "host/host_io.h"

namespace host {

// Thrown when R itself raised an error inside a protected R call; carries R's
// continuation so the guard can resume it once C++ state is gone.
struct RUnwind {
  SEXP token;
};

// Calls fn(data) with R's errors turned into RUnwind. Use around R API calls
// that may signal (allocations) made while C++ objects are alive.
SEXP unwind_protect(SEXP (*fn)(void*), void* data);

// body() under unwind_protect: the R objects it builds, an R error while it
// allocates ending the call as RUnwind.
template <class Body>
SEXP r_objects(Body body) {
  return unwind_protect([](void* data) { return (*static_cast<Body*>(data))(); }, &body);
}

// Copies text into memory that R reclaims after the .Call, so nothing C++ owns
// is live when the error is raised.
char* copy_for_r(const char* text);

[[noreturn]] void raise_interrupt();

template <class Body>
SEXP guarded_call(Body&& body) {
  clear_stop_request();  // meant for work that ended before it came
  char* message = nullptr;
  bool interrupted = false;
  SEXP unwind_token = nullptr;
  SEXP result = R_NilValue;
  try {
    result = std::forward<Body>(body)();
  } catch (const FatalError& error) {
    message = copy_for_r(error.what());
  } catch (const Interrupted&) {
    interrupted = true;
  } catch (const RUnwind& unwind) {
    unwind_token = unwind.token;
  } catch (const std::bad_alloc&) {
    message = copy_for_r("Out of memory!\n");
  } catch (const std::exception& error) {
    message = copy_for_r(error.what());
  } catch (...) {
    message = copy_for_r("corvane: unexpected internal error");
  }
  if (unwind_token != nullptr) R_ContinueUnwind(unwind_token);
  if (interrupted) raise_interrupt();
  if (message != nullptr) Rf_error("%s", message);
  return result;
}

}  // namespace host

#endif
