// Whole-file scans and a line reader that never truncates a line.
#include "svm/text_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/host_io.h"
#include "svm/example_files.h"
#include "svm/svm_common.h"

// Keeps running counts for the current line and folds them into the maxima at each newline. For
// "ab", a newline and "cdef" it reports one newline, longest_terminated 3 and longest 4.
text_scan scan_text_file(const std::string& file, const char* open_failure) {
  File input = open_file(file, "rb", open_failure);
  text_scan scan;
  int64_t length = 0;
  int64_t separators = 0;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), input.get())) > 0) {
    for (size_t k = 0; k < got; k++) {
      const char c = chunk[k];
      length++;
      if (space_or_null(c)) separators++;
      if (c == '\n') {
        scan.newlines++;
        if (length > scan.longest_terminated) scan.longest_terminated = length;
        if (separators > scan.most_separators_terminated) {
          scan.most_separators_terminated = separators;
        }
        length = 0;
        separators = 0;
      }
    }
  }
  // After the loop, length and separators describe a last line without newline; both are 0 when
  // the file ends in one.
  scan.longest = scan.longest_terminated > length ? scan.longest_terminated : length;
  scan.most_separators =
      scan.most_separators_terminated > separators ? scan.most_separators_terminated : separators;
  return scan;
}

// The minimum of 2 matters because the readers grow by doubling, which would never enlarge a
// capacity of 0.
void reserve_line_buffer(line_buffer* buffer, size_t capacity) {
  if (capacity < 2) capacity = 2;
  buffer->text = static_cast<char*>(my_realloc(buffer->text, capacity));
  buffer->capacity = capacity;
  buffer->text[0] = 0;
}

// Resetting both fields lets the buffer be used again: the readers allocate afresh when they find
// a capacity below 2.
void release_line_buffer(line_buffer* buffer) {
  my_free(buffer->text);
  buffer->text = nullptr;
  buffer->capacity = 0;
}

bool read_text_line(std::FILE* file, line_buffer* buffer) {
  if (buffer->capacity < 2) reserve_line_buffer(buffer, 2);
  size_t length = 0;
  int c;
  while ((c = std::getc(file)) != EOF) {
    // One byte stays reserved for the terminating NUL, so a buffer of 2 grows to 4 before its
    // second character is stored.
    if (length + 1 >= buffer->capacity) {
      const size_t grown = buffer->capacity * 2;
      buffer->text = static_cast<char*>(my_realloc(buffer->text, grown));
      buffer->capacity = grown;
    }
    buffer->text[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer->text[length] = 0;
  return length > 0;
}

// Copies whole runs up to the next newline, looping when a line spans several blocks. It reads
// ahead of the lines returned, so other reads of the same file would miss what the block already
// holds.
bool block_line_reader::next(line_buffer* buffer) {
  if (buffer->capacity < 2) reserve_line_buffer(buffer, 2);
  size_t length = 0;
  for (;;) {
    // Both positions start at 0, so the first call fills the block too.
    if (position_ == filled_) {
      position_ = 0;
      filled_ = std::fread(block_, 1, sizeof(block_), file_);
      if (filled_ == 0) break;
    }
    const char* start = block_ + position_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', filled_ - position_));
    const size_t take =
        newline != nullptr ? static_cast<size_t>(newline - start) + 1 : filled_ - position_;
    // The extra 1 is room for the NUL; a single piece may need several doublings.
    if (length + take + 1 > buffer->capacity) {
      size_t grown = buffer->capacity * 2;
      while (grown < length + take + 1) grown *= 2;
      buffer->text = static_cast<char*>(my_realloc(buffer->text, grown));
      buffer->capacity = grown;
    }
    std::memcpy(buffer->text + length, start, take);
    length += take;
    position_ += take;
    if (newline != nullptr) break;
  }
  buffer->text[length] = 0;
  return length > 0;
}

[[noreturn]] void header_error(int32_t line_number, const char* line) {
  host::fatal("\nParsing error while reading model file header in line %d!\n%s", line_number, line);
}

bool header_integer(const char* line, int32_t* value) {
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  char* end;
  const long long parsed = std::strtoll(line, &end, 10);
  if (end == line || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Unlike header_integer, this writes *value even on failure, when strtod yields 0; callers must
// test the result first.
bool header_double(const char* line, double* value) {
  char* end;
  *value = std::strtod(line, &end);
  return end != line;
}
