// Opening and closing the core's files.
#include "host/file.h"

#include "host/host_io.h"

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    file_ = other.file_;
    path_ = std::move(other.path_);
    other.file_ = nullptr;
  }
  return *this;
}

void File::close() {
  if (file_ == nullptr) return;
  std::FILE* file = file_;
  file_ = nullptr;
  // The error flag keeps every failed write since the open; fclose adds the
  // failures of the last flush and of the close.
  const bool failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 || failed) host::fatal("Cannot write file %s.", path_.c_str());
}

void File::reset() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

File open_file(const std::string& path, const char* mode) {
  File file = try_open_file(path, mode);
  if (!file) host::fatal("file %s could not be opened", path.c_str());
  return file;
}

File open_file(const std::string& path, const char* mode, const char* failure) {
  File file = try_open_file(path, mode);
  if (!file) host::fatal("%s", failure);
  return file;
}

File try_open_file(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode), path);
}
