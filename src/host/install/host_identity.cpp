#include "host/install/host_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace qf {

namespace {

constexpr std::string_view kAnswerPrefix = "qf-native-host ";
constexpr std::size_t kMaxAnswer = 4096;

// A line as a person can read it: printable ASCII, the rest escaped, cut short.
std::string shownLine(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return line.size() > 80 ? text + "..." : text;
}

bool isVersion(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+' || c == '~';
    if (!ok) return false;
  }
  return true;
}

int closeOnExecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace

HostIdentity judgeVersionAnswer(const std::string& answer) {
  HostIdentity identity;
  const std::size_t end = answer.find('\n');
  const std::string_view line = std::string_view(answer).substr(0, end);
  if (end != std::string::npos && line.substr(0, kAnswerPrefix.size()) == kAnswerPrefix &&
      isVersion(line.substr(kAnswerPrefix.size()))) {
    identity.isHost = true;
    identity.version = std::string(line.substr(kAnswerPrefix.size()));
  } else if (answer.empty()) {
    identity.problem = "it is no qf-native-host: asked --version, it said nothing";
  } else {
    identity.problem = "it is no qf-native-host: asked --version, it said '" + shownLine(line) + "'";
  }
  return identity;
}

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
  while (answer.size() < kMaxAnswer && answer.find('\n') == std::string::npos) {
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
  if (answer.empty() && !ended) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(wait.count()) / 1000.0);
    failed.problem =
        std::string("it is no qf-native-host: asked --version, it did not answer within ") + seconds + " s";
    return failed;
  }
  return judgeVersionAnswer(answer);
}

}  // namespace qf
