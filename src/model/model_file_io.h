// Files of the model's scratch directory: opened or fatal, closed on every exit,
// and a write that did not reach the disk is fatal once the file is closed.
#ifndef CORVANE_MODEL_MODEL_FILE_IO_H
#define CORVANE_MODEL_MODEL_FILE_IO_H

#include <cstdio>
#include <string>
#include <utility>

class File {
 public:
  File() = default;
  File(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  File(File&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
    other.file_ = nullptr;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes without a check: this runs when the call already ends in an error.
  ~File();

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Flushes and closes; fatal "Cannot write file %s." when any write failed (a
  // short write, a full disk) or the close itself did. Writers call it before
  // anyone reads the file back.
  void close();
  // The same as close(), under the name of the handle this class replaced.
  void reset() { close(); }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Fatal "file %s could not be opened" when fopen fails.
File open_file(const std::string& path, const char* mode);

#endif
