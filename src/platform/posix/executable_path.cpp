#include "platform/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace qf {

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

ProgramFile programFileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ProgramFile::missing;
  if (!S_ISREG(st.st_mode)) return ProgramFile::notRegular;
  return ::access(path.c_str(), X_OK) == 0 ? ProgramFile::program : ProgramFile::notExecutable;
}

}  // namespace qf
