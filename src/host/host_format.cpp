// printf-style formatting shared by every implementation of the host interface.
#include "host/host_io.h"

#include <cstdio>
#include <vector>

namespace host {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // Each vsnprintf pass uses up the va_list it is given, so the measuring pass runs on a copy and
  // args stays unread for the pass that writes.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Empty output and a formatting failure (negative count) both return an empty string, so fatal
  // then throws with an empty message.
  if (needed <= 0) return std::string();
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

[[noreturn]] void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  throw FatalError(text);
}

}  // namespace host
