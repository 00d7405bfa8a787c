#include "platform/trusted_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/user_identity.h"

namespace qf {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool trustedOwner(uid_t uid) { return uid == 0 || UserIdentity::ofUid(uid) == currentUser(); }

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

// Whether a user other than `owner` has `gid` as their primary group: such a
// user is a member whom the group's own entry does not list. The password
// database is walked whole; its walk has one position for the whole process,
// so walks here take turns. (A directory service that lists no users, as
// sssd does unless told to enumerate, shows only the local ones.) One that
// cannot be walked counts as having such a user.
bool othersHavePrimaryGroup(gid_t gid, uid_t owner) {
  static Mutex walking;
  const MutexLock hold(walking);
  ::setpwent();
  passwd entry{};
  std::vector<char> buffer(4096);
  bool found = false;
  for (;;) {
    passwd* next = nullptr;
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &next);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == ENOENT) break;  // the end
    if (rc != 0 || next == nullptr) {
      found = true;
      break;
    }
    if (entry.pw_gid == gid && entry.pw_uid != owner) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

// The owner's user-private group: named as the owner, the owner's primary
// group, listing no other member, and no other user's primary group.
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
  return !othersHavePrimaryGroup(gid, owner);
}

using Kind = TrustFault::Kind;
using Step = TrustFault::Step;

// Why a file is refused: for a program, and worded for a person.
struct Refusal {
  TrustFault fault;
  std::string reason;
};

Refusal refusal(Kind kind, std::string reason, Step step = Step::file, std::string path = "", int error = 0) {
  return {{kind, step, std::move(path), error, {}}, std::move(reason)};
}

// Why users other than ours or root could change this file or folder, judged
// by its owner and permissions; nothing when none could. `hasAcl` is asked
// only when the group may write: an access list's named entries are capped by
// the group bits.
template <class HasAcl>
std::optional<Refusal> whyUntrusted(const struct stat& st, HasAcl hasAcl) {
  if (!trustedOwner(st.st_uid)) {
    return refusal(Kind::otherOwner, "owned by " + userName(st.st_uid) + ", who is neither you nor root");
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // a link cannot be changed, only replaced
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return refusal(Kind::everyoneWrite, "writable by every user");
  if ((st.st_mode & S_IWGRP) != 0) {
    if (hasAcl()) return refusal(Kind::aclWrite, "writable by the users and groups its access control list names");
    if (!isPrivateGroupOf(st.st_gid, st.st_uid)) {
      return refusal(Kind::groupWrite, "writable by group " + groupName(st.st_gid));
    }
  }
  return std::nullopt;
}

// The file at `path`, open as `fd`.
std::optional<Refusal> whyDescriptorUntrusted(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    return refusal(Kind::unreadable, std::string("cannot be examined: ") + std::strerror(error), Step::file, path,
                   error);
  }
  if (!S_ISREG(st.st_mode)) return refusal(Kind::notRegular, "not a regular file", Step::file, path);
  auto why = whyUntrusted(st, [fd] { return ::fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0; });
  if (why) *why = refusal(why->fault.kind, "the file is " + why->reason, Step::file, path);
  return why;
}

// An open descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Whether what the descriptor (O_PATH, which the xattr calls do not take)
// stands for has an access control list. One that cannot be told counts as
// one: it is asked only when a group may write.
bool hasAccessAcl(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::getxattr(self.c_str(), kAccessAcl, nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

// The names of a path, in order ("" and "." dropped).
std::deque<std::string> namesOf(std::string_view path) {
  std::deque<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

std::string parentShown(const std::string& shown) {
  const std::size_t slash = shown.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : shown.substr(0, slash);
}

std::string childShown(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// Where a path leads, found one name at a time from the root: each folder
// opened (O_PATH) from the one before it and judged by its descriptor, each
// link opened as itself, judged by its owner and followed by its text. So the
// folder that holds the last name is the one every step to it was judged on,
// whatever is renamed or swapped on the way meanwhile, and the kernel never
// follows a link or a name the walk has not seen.
struct Walk {
  enum class End {
    found,       // `name` in `folder` is a regular file
    missing,     // nothing named `name` in `folder`
    notRegular,  // the path leads to something else (a folder, a FIFO, a device)
    cannotOpen,  // a folder on the way is missing or cannot be opened: `error`
  };
  End end = End::cannotOpen;
  int error = 0;
  Descriptor folder;
  struct stat folderStat {};
  std::string shown;  // the path of `folder`, as walked
  std::string name;
  // The first step that users other than ours or root could change, with the
  // walk gone on past it; nothing when there is none.
  std::optional<Refusal> untrusted;

  // The path of `name` in `folder`.
  std::string file() const { return childShown(shown, name); }
};

// Links followed on one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

Walk walkTo(const std::string& path) {
  Walk walk;
  const auto judge = [&walk](const struct stat& st, int fd, Step step, const std::string& where) {
    if (walk.untrusted) return;
    if (auto why = whyUntrusted(st, [fd] { return hasAccessAcl(fd); })) {
      const char* what = step == Step::link ? "the link " : "the folder ";
      walk.untrusted = refusal(why->fault.kind, what + where + " is " + why->reason, step, where);
    }
  };
  const auto openRoot = [&walk, &judge](std::string& shown) {
    walk.folder = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    shown = "/";
    if (walk.folder.get() < 0 || ::fstat(walk.folder.get(), &walk.folderStat) != 0) {
      walk.error = errno;
      return false;
    }
    judge(walk.folderStat, walk.folder.get(), Step::folder, "/");
    return true;
  };
  std::string& shown = walk.shown;
  if (!openRoot(shown)) return walk;
  std::deque<std::string> names = namesOf(path);
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    const bool last = names.empty();
    Descriptor at(::openat(walk.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) {
      walk.error = errno;
      if (walk.error == ENOENT && last) {
        walk.end = Walk::End::missing;
        walk.name = std::move(name);
      }
      return walk;
    }
    const std::string atShown = name == ".." ? parentShown(shown) : childShown(shown, name);
    if (S_ISLNK(st.st_mode)) {
      judge(st, at.get(), Step::link, atShown);
      if (++links > kMaxLinks) {
        walk.error = ELOOP;
        return walk;
      }
      // A link the kernel resolves by itself (/proc/self/fd/1) has text that
      // is no path: what it leads to is judged as the kernel finds it.
      struct stat led {};
      if (last && ::fstatat(walk.folder.get(), name.c_str(), &led, 0) == 0 && !S_ISREG(led.st_mode)) {
        walk.end = Walk::End::notRegular;
        return walk;
      }
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(at.get(), "", text, sizeof text);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
        walk.error = n < 0 ? errno : ENAMETOOLONG;
        return walk;
      }
      const std::string_view target(text, static_cast<std::size_t>(n));
      std::deque<std::string> more = namesOf(target);
      names.insert(names.begin(), more.begin(), more.end());
      if (!target.empty() && target.front() == '/' && !openRoot(shown)) return walk;
      if (names.empty()) {  // a link to "/" or to its own folder
        walk.end = Walk::End::notRegular;
        return walk;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) {
        walk.end = Walk::End::notRegular;
        return walk;
      }
      judge(st, at.get(), Step::folder, atShown);
      walk.folder = std::move(at);
      walk.folderStat = st;
      shown = atShown;
      continue;
    }
    if (!last) {
      walk.error = ENOTDIR;
      return walk;
    }
    walk.end = S_ISREG(st.st_mode) ? Walk::End::found : Walk::End::notRegular;
    walk.name = std::move(name);
    return walk;
  }
  walk.end = Walk::End::notRegular;  // the root itself
  return walk;
}

// Why a walk that could not go on (cannotOpen) failed, after `what` ("cannot
// be read: "). Access denied is the folder it stopped in, which this user
// cannot search.
Refusal cannotWalk(const Walk& walk, const char* what, const std::string& path) {
  const bool folder = walk.error == EACCES;
  return refusal(Kind::unreadable, what + std::string(std::strerror(walk.error)), folder ? Step::folder : Step::file,
                 folder ? walk.shown : path, walk.error);
}

Refusal cannotOpen(const char* what, const std::string& path) {
  const int error = errno;
  return refusal(Kind::unreadable, what + std::string(std::strerror(error)), Step::file, path, error);
}

}  // namespace

TrustedRead readTrustedFile(const std::string& path, std::size_t maxBytes) {
  TrustedRead result;
  const auto ignore = [&result](Refusal refused) {
    result.status = TrustedRead::Status::ignored;
    result.reason = std::move(refused.reason);
    result.fault = std::move(refused.fault);
    return result;
  };
  const Walk walk = walkTo(path);
  switch (walk.end) {
    case Walk::End::missing: return result;
    case Walk::End::cannotOpen:
      if (walk.error == ENOENT || walk.error == ENOTDIR) return result;
      return ignore(cannotWalk(walk, "cannot be read: ", path));
    case Walk::End::notRegular: return ignore(refusal(Kind::notRegular, "not a regular file", Step::file, path));
    case Walk::End::found: break;
  }
  if (walk.untrusted) return ignore(*walk.untrusted);
  const std::string file = walk.file();
  // Non-blocking and not through a link, so that nothing put in its place
  // since can hold the host up: it is judged again once open.
  const Descriptor fd(
      ::openat(walk.folder.get(), walk.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return ignore(cannotOpen("cannot be read: ", file));
  if (auto why = whyDescriptorUntrusted(fd.get(), file)) return ignore(*why);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ignore(cannotOpen("cannot be read: ", file));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) {
      return ignore(refusal(Kind::tooLarge, "larger than " + std::to_string(maxBytes) + " bytes", Step::file, file));
    }
  }
  result.status = TrustedRead::Status::read;
  result.text = std::move(text);
  return result;
}

bool ownedByThisUser(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

int openTrustedForAppend(const std::string& path, std::string& reason) {
  TrustFault fault;
  return openTrustedForAppend(path, reason, fault);
}

int openTrustedForAppend(const std::string& path, std::string& reason, TrustFault& fault) {
  const auto refuse = [&reason, &fault](Refusal refused) {
    reason = std::move(refused.reason);
    fault = std::move(refused.fault);
    return -1;
  };
  // A name that changes between the walk and the opening (made meanwhile, or
  // a link put in its place) is walked to again: the opening itself never
  // follows a link and never takes a file it did not make for one missing.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const Walk walk = walkTo(path);
    switch (walk.end) {
      case Walk::End::cannotOpen: return refuse(cannotWalk(walk, "cannot be opened: ", path));
      case Walk::End::notRegular: return refuse(refusal(Kind::notRegular, "not a regular file", Step::file, path));
      case Walk::End::missing:
      case Walk::End::found: break;
    }
    // Nothing is created where it would be refused.
    if (walk.untrusted) return refuse(*walk.untrusted);
    const std::string file = walk.file();
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    const bool create = walk.end == Walk::End::missing;
    Descriptor fd(::openat(walk.folder.get(), walk.name.c_str(), create ? kFlags | O_CREAT | O_EXCL : kFlags, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST || errno == ELOOP || errno == ENOENT) continue;
      return refuse(cannotOpen("cannot be opened: ", file));
    }
    if (auto why = whyDescriptorUntrusted(fd.get(), file)) return refuse(*why);
    // Where others may add names, a second name of the file may be theirs,
    // for another file of the user's that the log would then write into.
    struct stat st {};
    const bool othersAddNames = (walk.folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersAddNames && (::fstat(fd.get(), &st) != 0 || st.st_nlink > 1)) {
      return refuse(refusal(Kind::secondName,
                            "the file has " + std::to_string(st.st_nlink) +
                                " names (hard links) in a folder others can write: another may be a stranger's, for "
                                "another file of yours",
                            Step::file, file));
    }
    return fd.release();
  }
  return refuse(refusal(Kind::nameChanging, "cannot be opened: its name keeps changing", Step::file, path));
}

}  // namespace qf
