// Line-oriented reading of the SVM core's text files (examples, models,
// alphas): a whole-file scan and a line reader whose buffer grows to hold any
// line whole.
#ifndef CORVANE_SVM_TEXT_FILE_H
#define CORVANE_SVM_TEXT_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>

// What one pass over a file measured.
struct text_scan {
  int64_t newlines = 0;
  // Over the lines ended by a newline (the newline included in both counts).
  int64_t longest_terminated = 0;
  int64_t most_separators_terminated = 0;
  // The same over every line, a last line without newline included.
  int64_t longest = 0;
  int64_t most_separators = 0;
};

// Fatal `open_failure` when the file cannot be opened.
text_scan scan_text_file(const std::string& file, const char* open_failure);

// Header lines of the model files: fatal "Parsing error while reading model
// file header in line %d!" with the line; a number parsed from a line's start
// (false when none is there or an integer does not fit 32 bits).
[[noreturn]] void header_error(int32_t line_number, const char* line);
bool header_integer(const char* line, int32_t* value);
bool header_double(const char* line, double* value);

// A my_malloc'd, NUL-terminated line buffer.
struct line_buffer {
  char* text = nullptr;
  size_t capacity = 0;
};

// Allocates `capacity` bytes (at least 2) for lines.
void reserve_line_buffer(line_buffer* buffer, size_t capacity);
void release_line_buffer(line_buffer* buffer);

// Reads the next line (its newline kept) into the buffer, growing it when the
// line does not fit; false at the end of the file with nothing read.
bool read_text_line(std::FILE* file, line_buffer* buffer);

// The lines read_text_line gives, read from the file in large blocks: for a
// long file, one library call per character is most of the reading.
class block_line_reader {
 public:
  explicit block_line_reader(std::FILE* file) : file_(file) {}
  bool next(line_buffer* buffer);

 private:
  std::FILE* file_;
  char block_[65536];
  size_t position_ = 0;
  size_t filled_ = 0;
};

#endif
