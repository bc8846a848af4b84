#include "host/scratch_dir.h"

#include <cerrno>
#include <dirent.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host_io.h"

std::string scratch_base_name(const std::string& parent, int ntopics, float initial_c, int nfolds,
                              int supervised) {
  // The C conversion of the float to int truncates toward zero (0.9 -> 0, -2.5 -> -2).
  return host::format("%s/s%d_c%d_f%d_s%d", parent.c_str(), ntopics, static_cast<int>(initial_c),
                      nfolds, supervised);
}

std::string createDir(const std::string& base) {
  // mkdir() fails when the name exists, so a fresh random name and mkdir give
  // the same atomic guarantee as mkdtemp while keeping the full name at hand
  // for the error message.
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(letters)) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "tmp";
    for (int i = 0; i < 6; ++i) name += letters[pick(device)];
    const std::string path = host::format("%s_%s", base.c_str(), name.c_str());
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) host::fatal("Problem creating directory %s \n", path.c_str());
  }
  host::fatal("Temporary model directory name %s could not be created.", base.c_str());
}

int removeDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string entry_path = path + "/" + entry->d_name;
    unlink(entry_path.c_str());  // fails harmlessly on "." and ".."
  }
  closedir(dir);
  return rmdir(path.c_str());
}

int file_exist(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? 1 : 0;
}
