// Asking a program what it is, on Linux: posix_spawn, a pipe and a poll.
#include "host/install/host_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qf {

namespace {

int closeOnExecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace

HostIdentity identifyHost(const std::string& program, std::chrono::milliseconds wait) {
  HostIdentity failed;
  int out[2];
  if (closeOnExecPipe(out) != 0) {
    failed.problem = std::string("it could not be asked what it is: ") + std::strerror(errno);
    return failed;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a program that starts others is ended whole.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  std::string arg0 = program, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    failed.problem = std::string("it cannot be started: ") + std::strerror(spawned);
    return failed;
  }

  std::string answer;
  bool ended = false;  // the program closed its output
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (answer.size() < kMaxVersionAnswer && answer.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Whatever it does next is of no interest: it is ended, and reaped.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return judgeVersionOutput(answer, ended, wait);
}

}  // namespace qf
