// The scratch model directory of one call: named after the run's settings,
// created atomically with owner-only rights, removed on every exit.
#ifndef CORVANE_HOST_SCRATCH_DIR_H
#define CORVANE_HOST_SCRATCH_DIR_H

#include <string>

// "<parent>/s<K>_c<trunc C>_f<folds>_s<supervised>".
std::string scratch_base_name(const std::string& parent, int ntopics, float initial_c, int nfolds,
                              int supervised);

// Creates "<base>_tmpXXXXXX" with mkdtemp and returns its name.
// Fatal: "Temporary model directory name %s could not be created." when no
// unused name turns up, "Problem creating directory %s \n" otherwise.
std::string createDir(const std::string& base);

// Removes every regular entry of `path`, then `path`; returns rmdir's result,
// or 0 when the directory cannot be listed.
int removeDirectory(const std::string& path);

// 1 when `path` exists, else 0.
int file_exist(const std::string& path);

// Owns a created scratch directory and removes it when it goes out of scope.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& base) : path_(createDir(base)) {}
  ~ScratchDirectory() { removeDirectory(path_); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#endif
