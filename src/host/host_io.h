// The host interface: the only way the core talks to the outside world.
//
// The package links an implementation that prints through R's console and error
// stream; the C++ test build links one that captures output. Fatal errors are C++
// exceptions carrying the exact user-facing text; the entry points catch them,
// release everything the call owns, and only then raise the R error.
#ifndef CORVANE_HOST_HOST_IO_H
#define CORVANE_HOST_HOST_IO_H

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace host {

// A fatal condition: what() is the message exactly as the user must see it.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// The user asked to stop (Ctrl-C).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Console output (R's Rprintf in the package).
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vprint(const char* format, va_list args);

// Error-stream output (R's REprintf in the package).
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf and throws FatalError with the text; never returns.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Throws Interrupted when the user has asked to stop, and FatalError with R's
// message when R raised an error while checking (an R time limit fired); cheap
// enough to call every few thousand word-topic updates.
void check_interrupt();

// printf-style formatting into a std::string (no fixed buffers).
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* format, va_list args);

}  // namespace host

#endif
