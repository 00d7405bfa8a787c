#include "platform/log_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/trusted_file.h"

namespace qf {

namespace {

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int openLogDestination(const std::optional<std::string>& setting, std::string& problem) {
  problem.clear();
  if (!setting || setting->empty()) return -1;
  if (*setting == kLogToStderr) {
    // A copy of its own; and none at all when the launcher closed stderr,
    // since descriptor 2 may then be the next socket the host opens.
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      problem = "stderr is not open";
      return -1;
    }
    // As after a wrapper's 2>&1: a line there would be read as a frame's
    // length. Nothing is said there either, for the same reason.
    if (sameFile(fd, STDOUT_FILENO)) {
      ::close(fd);
      problem = kStderrIsStdout;
      return -1;
    }
    return fd;
  }
  if (setting->front() != '/') {
    problem = "not an absolute path, nor \"stderr\"";
    return -1;
  }
  const int fd = openTrustedForAppend(*setting, problem);
  if (fd < 0) return -1;
  // Lines in the reply frames would break the browser's port.
  if (sameFile(fd, STDOUT_FILENO)) {
    ::close(fd);
    problem = "it is the host's own output, where only frames may go";
    return -1;
  }
  return fd;
}

}  // namespace qf
