#include "platform/trusted_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/user_id.h"

namespace qf {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool trustedOwner(uid_t uid) { return uid == currentUserId() || uid == kRootUserId; }

// getpwuid_r and getgrgid_r with a buffer that grows as they ask.
template <class Entry, class Lookup>
bool lookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

std::string userName(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  const bool known = lookUp(
      [uid](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }, entry, buffer);
  const std::string number = "uid " + std::to_string(uid);
  return known && entry.pw_name != nullptr ? std::string(entry.pw_name) + " (" + number + ")" : number;
}

std::string groupName(gid_t gid) {
  group entry{};
  std::vector<char> buffer;
  const bool known = lookUp(
      [gid](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); }, entry, buffer);
  return known && entry.gr_name != nullptr ? std::string(entry.gr_name) : "gid " + std::to_string(gid);
}

// The owner's user-private group: named as the owner, the owner's primary
// group, and listing no other member.
bool isPrivateGroupOf(gid_t gid, uid_t owner) {
  passwd user{};
  std::vector<char> userBuffer;
  if (!lookUp([owner](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(owner, e, b, n, f); }, user,
              userBuffer) ||
      user.pw_name == nullptr || user.pw_gid != gid) {
    return false;
  }
  group g{};
  std::vector<char> groupBuffer;
  if (!lookUp([gid](group* e, char* b, std::size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); }, g,
              groupBuffer) ||
      g.gr_name == nullptr || std::strcmp(g.gr_name, user.pw_name) != 0) {
    return false;
  }
  for (char** member = g.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, user.pw_name) != 0) return false;
  }
  return true;
}

// Why users other than ours or root could change this file or folder, judged
// by its owner and permissions; nothing when none could. `hasAcl` is asked
// only when the group may write: an access list's named entries are capped by
// the group bits.
template <class HasAcl>
std::optional<std::string> whyUntrusted(const struct stat& st, HasAcl hasAcl) {
  if (!trustedOwner(st.st_uid)) return "owned by " + userName(st.st_uid) + ", who is neither you nor root";
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // a link cannot be changed, only replaced
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return "writable by every user";
  if ((st.st_mode & S_IWGRP) != 0) {
    if (hasAcl()) return "writable by the users and groups its access control list names";
    if (!isPrivateGroupOf(st.st_gid, st.st_uid)) return "writable by group " + groupName(st.st_gid);
  }
  return std::nullopt;
}

std::optional<std::string> whyPathUntrusted(const std::string& path, bool lastIsFolder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // not there: nothing to take over
  const auto why = whyUntrusted(st, [&path] { return ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0) >= 0; });
  if (!why) return std::nullopt;
  const char* what = S_ISLNK(st.st_mode) ? "the link " : lastIsFolder || S_ISDIR(st.st_mode) ? "the folder " : "";
  return std::string(what) + path + " is " + *why;
}

// Every folder above `path` from the root down, and `path` itself when it is
// a link: each as written, so a link on the way is judged as a link.
std::optional<std::string> whyWayUntrusted(const std::string& path) {
  if (auto why = whyPathUntrusted("/", true)) return why;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (auto why = whyPathUntrusted(path.substr(0, at), true)) return why;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return whyPathUntrusted(path, false);
  return std::nullopt;
}

// The path with every link resolved; for a file not there yet, its folder's.
std::optional<std::string> resolved(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string text(real);
    std::free(real);
    return text;
  }
  const std::size_t slash = path.rfind('/');
  if (errno != ENOENT || slash == std::string::npos) return std::nullopt;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text(real);
  std::free(real);
  return (text == "/" ? "" : text) + path.substr(slash);
}

std::optional<std::string> whyDescriptorUntrusted(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const auto why = whyUntrusted(st, [fd] { return ::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0; });
  if (why) return "the file is " + *why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whyFoldersUntrusted(const std::string& path) {
  if (auto why = whyWayUntrusted(path)) return why;
  const auto real = resolved(path);
  if (real && *real != path) return whyWayUntrusted(*real);
  return std::nullopt;
}

TrustedRead readTrustedFile(const std::string& path, std::size_t maxBytes) {
  TrustedRead result;
  const auto ignore = [&result](std::string reason) {
    result.status = TrustedRead::Status::ignored;
    result.reason = std::move(reason);
    return result;
  };
  // Non-blocking, so that a FIFO put in its place cannot hold the host up; it
  // is then refused as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return result;
    return ignore(std::string("cannot be read: ") + std::strerror(errno));
  }
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto why = whyDescriptorUntrusted(fd)) return ignore(*why);
  if (auto why = whyFoldersUntrusted(path)) return ignore(*why);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ignore(std::string("cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) return ignore("larger than " + std::to_string(maxBytes) + " bytes");
  }
  result.status = TrustedRead::Status::read;
  result.text = std::move(text);
  return result;
}

int openTrustedForAppend(const std::string& path, std::string& reason) {
  // The folders first, so that nothing is created where it would be refused;
  // and nothing but a regular file is opened at all (opening a device may do
  // something by itself). The descriptor is judged again once open.
  if (auto why = whyFoldersUntrusted(path)) {
    reason = *why;
    return -1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    reason = std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  if (auto why = whyDescriptorUntrusted(fd)) {
    ::close(fd);
    reason = *why;
    return -1;
  }
  return fd;
}

}  // namespace qf
