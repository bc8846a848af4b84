// Files of the model's scratch directory: opened or fatal, closed on every exit.
#ifndef CORVANE_MODEL_MODEL_FILE_IO_H
#define CORVANE_MODEL_MODEL_FILE_IO_H

#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Fatal "file %s could not be opened" when fopen fails.
File open_file(const std::string& path, const char* mode);

#endif
