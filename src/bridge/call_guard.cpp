#include "bridge/call_guard.h"

#include <R.h>
#include <R_ext/GraphicsEngine.h>  // declares Rf_onintr

#include <cstring>

namespace host {

namespace {

SEXP continuation_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

void jump_back(void* buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buffer), 1);
}

}  // namespace

SEXP unwind_protect(SEXP (*fn)(void*), void* data) {
  SEXP token = continuation_token();
  std::jmp_buf buffer;
  // Only this frame lies between setjmp and the longjmp, and it holds no
  // object with a destructor.
  if (setjmp(buffer)) throw RUnwind{token};
  return R_UnwindProtect(fn, data, jump_back, &buffer, token);
}

char* copy_for_r(const char* text) {
  const size_t length = std::strlen(text);
  char* copy = R_alloc(length + 1, 1);
  std::memcpy(copy, text, length + 1);
  return copy;
}

void raise_interrupt() {
  Rf_onintr();
  Rf_error("interrupted");  // not reached: the interrupt does not return
}

}  // namespace host
