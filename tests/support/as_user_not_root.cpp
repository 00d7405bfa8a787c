#include "support/as_user_not_root.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/other_user_server.h"

namespace qf::testing {

std::optional<std::string> asUserNotRoot(const TempFolder& folder, const std::function<std::string()>& look) {
  if (::geteuid() != 0) return look();
  const OtherUserServer::User nobody = OtherUserServer::nobody();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    if (::lchown(entry.path().c_str(), nobody.uid, nobody.gid) != 0) return std::nullopt;
  }
  if (::chown(folder.path().c_str(), nobody.uid, nobody.gid) != 0) return std::nullopt;
  int pipe[2];
  if (::pipe(pipe) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
        ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) {
      ::_exit(3);
    }
    const std::string text = look();
    ::_exit(::write(pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(pipe[1]);
  std::string seen;
  char buf[4096];
  for (ssize_t n; child > 0 && (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return seen;
}

}  // namespace qf::testing
