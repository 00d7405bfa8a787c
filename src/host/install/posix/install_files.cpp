#include "host/install/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qf {

namespace {

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool fileThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeFolders(const std::string& folder, std::string& error, std::vector<std::string>* made) {
  if (folder.empty() || folderThere(folder)) return true;
  const std::string parent = parentOf(folder);
  if (parent != folder && !makeFolders(parent, error, made)) return false;
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) return true;  // made by someone else meanwhile: not ours
    error = reason("cannot make " + folder);
    return false;
  }
  if (made != nullptr) made->push_back(folder);
  return true;
}

bool replaceFile(const std::string& file, const std::string& text, unsigned mode, std::string& error) {
  const std::string folder = parentOf(file);
  std::string pattern = folder + "/.qf-native-host.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = reason("cannot write in " + folder);
    return false;
  }
  const std::string temporary = name.data();
  // On the disk before it takes the name: a crash after the rename must not
  // leave an empty file in the place of the one replaced.
  const bool written = writeAllTo(fd, text) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
    error = reason("cannot write " + file);
    ::unlink(temporary.c_str());
    return false;
  }
  // And the new name on the disk too. The file is in place whatever comes of
  // this; a folder that cannot be synced (a file system without it) leaves
  // only the rename less sure to outlast a crash.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool removeFile(const std::string& file, std::string& error) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    error = reason("cannot remove " + file);
    return false;
  }
  return true;
}

bool removeEmptyFolder(const std::string& folder) { return ::rmdir(folder.c_str()) == 0; }

}  // namespace qf
