#include "host/install/manifest_presence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qf {

ManifestPresence findManifest(const std::string& file) {
  ManifestPresence found;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    found.kind = ManifestPresence::Kind::there;
    return found;
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return found;
  found.kind = ManifestPresence::Kind::blocked;
  found.reason = std::strerror(error);
  // The outermost folder on the way that cannot be looked into; the file's own
  // folder when every one can (another error than permission).
  found.folder = file.substr(0, file.rfind('/'));
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    struct stat fs {};
    if (::stat(folder.c_str(), &fs) != 0) break;
    if (::access(folder.c_str(), X_OK) != 0) {
      found.folder = folder;
      found.folderOwner = fs.st_uid;
      break;
    }
  }
  if (found.folderOwner == 0) {
    struct stat fs {};
    if (::stat(found.folder.c_str(), &fs) == 0) found.folderOwner = fs.st_uid;
  }
  return found;
}

}  // namespace qf
