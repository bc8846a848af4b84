// The one owner of an open FILE* in the core: the file is closed on every exit,
// and a writer's explicit close() turns a write that did not reach the disk
// into a fatal error naming the file.
#ifndef CORVANE_HOST_FILE_H
#define CORVANE_HOST_FILE_H

#include <cstdio>
#include <string>
#include <utility>

class File {
 public:
  File() = default;
  // Owns `file` (which may be null); `path` names it in the write error.
  File(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  File(File&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
    other.file_ = nullptr;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes without a check: this runs when the call already ends in an error.
  ~File() { reset(); }

  std::FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Flushes and closes; fatal "Cannot write file %s." when any write failed (a
  // short write, a full disk) or the close itself did. Writers call it before
  // anyone reads the file back.
  void close();
  // Closes without a check: for files that were read, or whose loss is harmless.
  void reset();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// Fatal "file %s could not be opened" when fopen fails.
File open_file(const std::string& path, const char* mode);
// Fatal with `failure` as the whole message when fopen fails.
File open_file(const std::string& path, const char* mode, const char* failure);
// An empty File when fopen fails.
File try_open_file(const std::string& path, const char* mode);

#endif
