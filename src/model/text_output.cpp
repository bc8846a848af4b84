/*
 * Formats numbers and strings into a growable byte buffer and passes them to the stream in blocks.
 * A conversion first reserves its greatest possible length through room(), which may flush or
 * enlarge the buffer, then writes and pads in place and advances used_ by the final length.
 */
#include "model/text_output.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Right-aligns the `length` characters at `start` in `width` columns of `fill`,
// after a leading sign when fill is '0'; returns the new length.
size_t pad(char* start, size_t length, int width, char fill) {
  if (width <= 0 || length >= static_cast<size_t>(width)) return length;
  const size_t shift = static_cast<size_t>(width) - length;
  // Zeros go between the sign and the digits: "-5" in width 4 keeps one character, moves "5" by
  // two and becomes "-005". The two ranges can overlap, hence memmove.
  const size_t keep = fill == '0' && start[0] == '-' ? 1 : 0;
  std::memmove(start + keep + shift, start + keep, length - keep);
  std::memset(start + keep, fill, shift);
  return static_cast<size_t>(width);
}

}  // namespace

size_t format_fixed(char* out, double value, int precision) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  if (std::isfinite(value)) {
    return static_cast<size_t>(
        std::to_chars(out, out + kLongestFixed, value, std::chars_format::fixed, precision).ptr -
        out);
  }
  // nan, -nan, inf, -inf: printf's spelling, sign bit included.
  return static_cast<size_t>(std::snprintf(out, kLongestFixed, "%.*f", precision, value));
#else
  // A library without floating-point to_chars: the C library's own digits.
  return static_cast<size_t>(std::snprintf(out, kLongestFixed, "%.*f", precision, value));
#endif
}

// At least one byte, because put() stores its character after a flush without checking the size
// again.
TextWriter::TextWriter(std::FILE* file, size_t capacity)
    : file_(file), buffer_(capacity > 0 ? capacity : 1) {}

char* TextWriter::room(size_t bytes) {
  // Flushing first means a resize has no pending text to preserve. The returned pointer holds only
  // until the next call, since a resize may move the storage.
  if (used_ + bytes > buffer_.size()) {
    flush();
    if (bytes > buffer_.size()) buffer_.resize(bytes);
  }
  return buffer_.data() + used_;
}

void TextWriter::fixed(double value, int precision, int width) {
  const size_t most = kLongestFixed + static_cast<size_t>(width > 0 ? width : 0);
  char* start = room(most);
  used_ += pad(start, format_fixed(start, value, precision), width, ' ');
}

void TextWriter::integer(long long value, int width) {
  // A signed 64-bit value takes at most 20 characters, sign included.
  const size_t most = 21 + static_cast<size_t>(width > 0 ? width : 0);
  char* start = room(most);
  const size_t length = static_cast<size_t>(std::to_chars(start, start + most, value).ptr - start);
  used_ += pad(start, length, width, '0');
}

void TextWriter::text(const char* text) {
  const size_t length = std::strlen(text);
  std::memcpy(room(length), text, length);
  used_ += length;
}

void TextWriter::flush() {
  if (used_ > 0) std::fwrite(buffer_.data(), 1, used_, file_);
  used_ = 0;
}
