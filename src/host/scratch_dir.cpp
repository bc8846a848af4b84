#include "host/scratch_dir.h"

#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <vector>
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
  // mkdtemp creates the directory atomically, owner-only, under a name that did
  // not exist; on failure glibc leaves the last name it tried in the template,
  // which is the full name the message reports.
  const std::string pattern = host::format("%s_%s", base.c_str(), "tmpXXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) return name.data();
  if (errno == EEXIST) {
    host::fatal("Temporary model directory name %s could not be created.", base.c_str());
  }
  host::fatal("Problem creating directory %s \n", name.data());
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
