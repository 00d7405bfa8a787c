// Which files may steer the host: only those that no user but its own and
// root can change, through the file, a folder above it or a link on the way.
#include "platform/trusted_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::TempFolder;
using Status = TrustedRead::Status;
using Kind = TrustFault::Kind;
using Step = TrustFault::Step;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr std::size_t kMaxBytes = 64;

// Whether a case that needs root (files of another user) can run here. CI
// runs as root: there a case that cannot run is a failure, not a skip.
bool canRun(bool needsRoot) {
  if (!needsRoot || ::geteuid() == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "needs root (CI runs every case)";
  return false;
}

std::string folderAt(const TempFolder& f, const std::string& relative, mode_t mode) {
  const std::string path = f.at(relative);
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

// A POSIX access list (the kernel's xattr form) that also lets `user` write.
bool grantWriteTo(const std::string& path, uid_t user) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const std::uint32_t none = ~0u;
  const Entry entries[] = {{0x01, 6, none}, {0x02, 6, user}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 4, none}};
  std::vector<char> acl(sizeof version + sizeof entries);
  std::memcpy(acl.data(), &version, sizeof version);
  std::memcpy(acl.data() + sizeof version, entries, sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// What a refusal reports beside its reason: what is wrong, with which step.
struct Fault {
  Kind kind = Kind::none;
  Step step = Step::file;
  std::string at;  // the step's path inside the test's folder, or an absolute one
};

void expectFault(const TrustFault& got, const Fault& expected, const TempFolder& folder) {
  EXPECT_EQ(got.kind, expected.kind);
  EXPECT_EQ(got.step, expected.step);
  EXPECT_EQ(got.path, expected.at.rfind('/', 0) == 0 ? expected.at : folder.at(expected.at));
}

TEST(TrustedFileTest, ReadsOnlyWhatNoOtherUserCanChange) {
  struct Case {
    const char* what;
    std::function<std::string(const TempFolder&)> make;  // returns the path to read
    Status status;
    std::string reason;  // a part of it
    Fault fault = {};    // when ignored
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"the user's own file", [](const TempFolder& f) { return f.write("config", "A=1\n"); }, Status::read, ""},
      {"no file", [](const TempFolder& f) { return f.at("config"); }, Status::absent, ""},
      {"no folder", [](const TempFolder& f) { return f.at("none/config"); }, Status::absent, ""},
      {"a file every user can write",
       [](const TempFolder& f) { return f.write("config", "A=1\n", 0646); },
       Status::ignored,
       "the file is writable by every user",
       {Kind::everyoneWrite, Step::file, "config"}},
      {"a file a shared group can write",
       [](const TempFolder& f) {
         const std::string path = f.write("config", "A=1\n", 0664);
         if (::chown(path.c_str(), ::geteuid(), kNogroup) != 0) ADD_FAILURE() << "chown";
         return path;
       },
       Status::ignored,
       "the file is writable by group",
       {Kind::groupWrite, Step::file, "config"},
       true},
      {"a file its owner's own group can write",
       [](const TempFolder& f) {
         const std::string path = f.write("config", "A=1\n", 0664);
         if (::chown(path.c_str(), 0, 0) != 0) ADD_FAILURE() << "chown";  // root's group, of root alone
         return path;
       },
       Status::read,
       "",
       {},
       true},
      {"a file an access list lets another user write",
       [](const TempFolder& f) {
         const std::string path = f.write("config", "A=1\n", 0644);
         if (grantWriteTo(path, kNobody)) return path;
         if (errno != ENOTSUP) ADD_FAILURE() << "setxattr: " << std::strerror(errno);
         return std::string();  // a file system without access lists
       },
       Status::ignored,
       "access control list",
       {Kind::aclWrite, Step::file, "config"}},
      {"a folder an access list lets another user write",
       [](const TempFolder& f) {
         const std::string path = f.write("shared/config", "A=1\n");
         if (grantWriteTo(f.at("shared"), kNobody)) return path;
         if (errno != ENOTSUP) ADD_FAILURE() << "setxattr: " << std::strerror(errno);
         return std::string();
       },
       Status::ignored,
       "/shared is writable by the users and groups its access control list names",
       {Kind::aclWrite, Step::folder, "shared"}},
      {"a file of another user",
       [](const TempFolder& f) {
         const std::string path = f.write("config", "A=1\n");
         if (::chown(path.c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "chown";
         return path;
       },
       Status::ignored,
       "the file is owned by nobody (uid 65534), who is neither you nor root",
       {Kind::otherOwner, Step::file, "config"},
       true},
      {"a folder every user can write",
       [](const TempFolder& f) {
         folderAt(f, "open", 0777);
         return f.write("open/config", "A=1\n");
       },
       Status::ignored,
       "/open is writable by every user",
       {Kind::everyoneWrite, Step::folder, "open"}},
      {"a folder higher up every user can write",
       [](const TempFolder& f) {
         folderAt(f, "open", 0777);
         folderAt(f, "open/own", 0755);
         return f.write("open/own/config", "A=1\n");
       },
       Status::ignored,
       "/open is writable by every user",
       {Kind::everyoneWrite, Step::folder, "open"}},
      {"a folder every user can write, with the sticky bit",
       [](const TempFolder& f) {
         folderAt(f, "tmp", 01777);
         return f.write("tmp/config", "A=1\n");
       },
       Status::read, ""},
      {"a folder of another user",
       [](const TempFolder& f) {
         const std::string path = f.write("theirs/config", "A=1\n");
         if (::chown(f.at("theirs").c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "chown";
         return path;
       },
       Status::ignored,
       "/theirs is owned by nobody",
       {Kind::otherOwner, Step::folder, "theirs"},
       true},
      {"a link to a file in a folder every user can write",
       [](const TempFolder& f) {
         folderAt(f, "open", 0777);
         f.write("open/config", "A=1\n");
         std::filesystem::create_symlink(f.at("open/config"), f.at("config"));
         return f.at("config");
       },
       Status::ignored,
       "/open is writable by every user",
       {Kind::everyoneWrite, Step::folder, "open"}},
      {"a link to a folder every user can write",
       [](const TempFolder& f) {
         folderAt(f, "open", 0777);
         f.write("open/config", "A=1\n");
         std::filesystem::create_directory_symlink(f.at("open"), f.at("linked"));
         return f.at("linked/config");
       },
       Status::ignored,
       "/open is writable by every user",
       {Kind::everyoneWrite, Step::folder, "open"}},
      {"a link of another user in a sticky folder",
       [](const TempFolder& f) {
         const std::string target = f.write("own/config", "A=1\n");
         folderAt(f, "tmp", 01777);
         std::filesystem::create_symlink(target, f.at("tmp/config"));
         if (::lchown(f.at("tmp/config").c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "lchown";
         return f.at("tmp/config");
       },
       Status::ignored,
       "the link ",
       {Kind::otherOwner, Step::link, "tmp/config"},
       true},
      {"a link to a file of another user, which is named where it is",
       [](const TempFolder& f) {
         const std::string target = f.write("theirs/config", "A=1\n");
         if (::chown(target.c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "chown";
         std::filesystem::create_symlink(target, f.at("config"));
         return f.at("config");
       },
       Status::ignored,
       "the file is owned by nobody",
       {Kind::otherOwner, Step::file, "theirs/config"},
       true},
      {"the user's own links to the user's own file",
       [](const TempFolder& f) {
         const std::string target = f.write("own/config", "A=1\n");
         std::filesystem::create_directory_symlink(f.at("own"), f.at("linked"));
         std::filesystem::create_symlink(f.at("linked/config"), f.at("config"));
         return f.at("config");
       },
       Status::read, ""},
      {"a FIFO, which must not hold the reader up",
       [](const TempFolder& f) {
         if (::mkfifo(f.at("config").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
         return f.at("config");
       },
       Status::ignored,
       "not a regular file",
       {Kind::notRegular, Step::file, "config"}},
      {"a folder",
       [](const TempFolder& f) { return folderAt(f, "config", 0755); },
       Status::ignored,
       "not a regular file",
       {Kind::notRegular, Step::file, "config"}},
      {"a file above the limit",
       [](const TempFolder& f) { return f.write("config", std::string(kMaxBytes + 1, '#')); },
       Status::ignored,
       "larger than 64 bytes",
       {Kind::tooLarge, Step::file, "config"}},
      {"a file at the limit", [](const TempFolder& f) { return f.write("config", std::string(kMaxBytes, '#')); },
       Status::read, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!canRun(c.needsRoot)) continue;
    TempFolder folder;
    const std::string path = c.make(folder);
    if (path.empty()) continue;  // cannot be made on this file system
    const auto start = std::chrono::steady_clock::now();
    const TrustedRead got = readTrustedFile(path, kMaxBytes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(got.status, c.status) << got.reason;
    if (c.status == Status::ignored) {
      EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
      expectFault(got.fault, c.fault, folder);
      EXPECT_EQ(got.text, "");
    }
    if (c.status == Status::read) {
      EXPECT_FALSE(got.text.empty());
    }
  }
}

TEST(TrustedFileTest, OpensForAppendingOnlyATrustedRegularFileAndCreatesItPrivate) {
  struct Case {
    const char* what;
    std::function<std::string(const TempFolder&)> make;
    std::string refused;  // a part of the reason; empty when it opens
    Fault fault = {};     // when refused
    bool createsNothing = false;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a new file", [](const TempFolder& f) { return f.at("log"); }, ""},
      {"the user's own file", [](const TempFolder& f) { return f.write("log", "earlier\n", 0600); }, ""},
      {"a FIFO",
       [](const TempFolder& f) {
         if (::mkfifo(f.at("log").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
         return f.at("log");
       },
       "not a regular file",
       {Kind::notRegular, Step::file, "log"}},
      {"a device",
       [](const TempFolder&) { return std::string("/dev/null"); },
       "not a regular file",
       {Kind::notRegular, Step::file, "/dev/null"}},
      {"a new file in a folder every user can write",
       [](const TempFolder& f) { return folderAt(f, "open", 0777) + "/log"; },
       "/open is writable by every user",
       {Kind::everyoneWrite, Step::folder, "open"},
       true},
      {"a file of another user",
       [](const TempFolder& f) {
         const std::string path = f.write("log", "", 0666);
         if (::chown(path.c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "chown";
         return path;
       },
       "owned by nobody",
       {Kind::otherOwner, Step::file, "log"},
       false,
       true},
      {"no folder",
       [](const TempFolder& f) { return f.at("none/log"); },
       "No such file or directory",
       {Kind::unreadable, Step::file, "none/log"},
       true},
      {"a link to the user's own file",
       [](const TempFolder& f) {
         std::filesystem::create_symlink(f.write("own/log", "earlier\n", 0600), f.at("log"));
         return f.at("log");
       },
       ""},
      {"a second name, in a folder others can write, of another file of the user's",
       [](const TempFolder& f) {
         folderAt(f, "tmp", 01777);
         if (::link(f.write("own/.profile", "", 0600).c_str(), f.at("tmp/log").c_str()) != 0) ADD_FAILURE() << "link";
         return f.at("tmp/log");
       },
       "2 names",
       {Kind::secondName, Step::file, "tmp/log"}},
      {"a second name in the user's own folder",
       [](const TempFolder& f) {
         if (::link(f.write("log", "earlier\n", 0600).c_str(), f.at("log.1").c_str()) != 0) ADD_FAILURE() << "link";
         return f.at("log");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!canRun(c.needsRoot)) continue;
    TempFolder folder;
    const std::string path = c.make(folder);
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path));
    std::string reason;
    TrustFault fault;
    const int fd = openTrustedForAppend(path, reason, fault);
    if (c.refused.empty()) {
      ASSERT_GE(fd, 0) << reason;
      ASSERT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      if (!existed) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      EXPECT_EQ(st.st_size, existed ? 13 : 5);  // appended
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(reason.find(c.refused), std::string::npos) << reason;
      expectFault(fault, c.fault, folder);
      if (c.createsNothing) {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }
}

// What `judge` returns, run in a child process that sees `passwd` in place
// of /etc/passwd (a mount namespace of its own, bound over it); nothing when
// no such namespace can be made here.
std::optional<int> withPasswd(const std::string& passwd, const std::function<int()>& judge) {
  TempFolder folder;
  const std::string file = folder.write("passwd", passwd);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(100);
    }
    ::_exit(judge());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 100) {
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A group-writable file is the owner's alone when the group is the owner's
// private one: no member listed, and no other user whose primary group it is
// (a user the group file does not list can still write it).
TEST(TrustedFileTest, APrivateGroupIsNoOtherUsersPrimaryGroup) {
  if (!canRun(true)) return;  // a mount namespace, and a file of root's group
  TempFolder folder;
  const std::string path = folder.write("config", "A=1\n", 0664);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);  // root's group, of root alone
  const std::string passwd = fileText("/etc/passwd");
  ASSERT_NE(passwd.find("root:x:0:0:"), std::string::npos) << "root's entry is not as this test expects";
  struct Case {
    const char* what;
    std::string passwd;
    Status status;
  };
  const Case cases[] = {
      {"the machine's users", passwd, Status::read},
      {"another user whose primary group it is", passwd + "stranger:x:4242:0::/nonexistent:/usr/sbin/nologin\n",
       Status::ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got =
        withPasswd(c.passwd, [&path] { return static_cast<int>(readTrustedFile(path, kMaxBytes).status); });
    if (!got) {
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << "no mount namespace here (CI runs every case)";
      return;
    }
    EXPECT_EQ(*got, static_cast<int>(c.status));
  }
}

// A stranger who can add entries to the log's folder (a sticky one, like
// /tmp) swaps a link of theirs in and out of the log's name, to another file
// of the user's, while the log is opened over and over: the link is never
// followed, whenever it comes. (With fs.protected_symlinks=1 the kernel would
// refuse to follow it too; with 0, as in many containers, only the opening
// itself stands in the way.)
TEST(TrustedFileTest, ALinkSwappedInWhileTheLogOpensIsNeverFollowed) {
  if (!canRun(true)) return;  // the link must be another user's
  TempFolder folder;
  folderAt(folder, "tmp", 01777);
  const std::string victim = folder.write("own/.profile", "", 0600);
  const std::string log = folder.at("tmp/log");
  const std::string made = folder.at("own/link");
  std::atomic<bool> stop{false};
  std::thread stranger([&] {
    while (!stop) {
      // Made elsewhere and owned by the stranger before it takes the name.
      ::unlink(made.c_str());
      if (::symlink(victim.c_str(), made.c_str()) != 0 || ::lchown(made.c_str(), kNobody, kNogroup) != 0) continue;
      ::rename(made.c_str(), log.c_str());
      std::this_thread::yield();
      ::unlink(log.c_str());
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int opened = 0;
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    std::string reason;
    const int fd = openTrustedForAppend(log, reason);
    if (fd < 0) continue;
    ++opened;
    EXPECT_EQ(::write(fd, "line\n", 5), 5);
    ::close(fd);
  }
  stop = true;
  stranger.join();
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the log was written through the stranger's link (" << opened << " opened)";
}

}  // namespace
}  // namespace qf
