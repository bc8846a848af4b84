// Text of the model's files without a C library call per number: each
// conversion writes exactly the characters of the printf conversion it names,
// through std::to_chars into a buffer that reaches the stream in large blocks.
// The digits are printf's: both round the exact binary value correctly, ties
// to even. Write errors stay in the stream's error flag, for File::close.
#ifndef CORVANE_MODEL_TEXT_OUTPUT_H
#define CORVANE_MODEL_TEXT_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <vector>

// The longest "%.17f" of a finite double: sign, 309 digits, point, 17 decimals.
constexpr size_t kLongestFixed = 1 + 309 + 1 + 17;

// Writes "%.<precision>f" of value into out (room for kLongestFixed characters
// at least) without a terminator; returns its length. Precision at most 17.
size_t format_fixed(char* out, double value, int precision);

class TextWriter {
 public:
  // The stream is not owned; flush() before closing it. The buffer starts at
  // `capacity` bytes and grows only for a conversion longer than it.
  explicit TextWriter(std::FILE* file, size_t capacity = size_t{1} << 16);
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // "%<width>.<precision>f"; precision at most 17.
  void fixed(double value, int precision, int width = 0);
  // "%d", or "%0<width>d" with a width.
  void integer(long long value, int width = 0);
  void text(const char* text);
  void put(char c) {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void flush();

 private:
  char* room(size_t bytes);

  std::FILE* file_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

#endif
