#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qf::testing {

namespace {

// A new pseudo-terminal: {the slave side, for the child's stdin; the master side}.
void openTerminal(int (&fds)[2]) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
  const char* name = ::ptsname(master);
  const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) throw std::runtime_error("open pty");
  fds[0] = slave;
  fds[1] = master;
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         Stdin stdinKind, Environment base, Stdout stdoutKind, Blocking blocking) {
  // A host that has ended makes a write to its stdin fail, not end the tests.
  static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeSignalIgnored;
  int in[2], out[2], err[2];
  if (stdinKind == Stdin::terminal) {
    openTerminal(in);
  } else if (::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (stdoutKind == Stdout::full) {
    out[0] = -1;
    out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (out[1] < 0) throw std::runtime_error("open /dev/full");
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (blocking == Blocking::nonBlocking) {
    for (const int fd : {in[0], out[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdoutKind == Stdout::pipeAlsoStderr ? out[1] : err[1], STDERR_FILENO);

  std::vector<std::string> envText;
  for (char** e = environ; base == Environment::inherited && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

HostProcess::~HostProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HostProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t HostProcess::flood(const std::string& bytes, std::size_t total, std::chrono::milliseconds stall) {
  const int flags = ::fcntl(in_, F_GETFL);
  ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);  // a write takes what fits and never blocks
  std::size_t written = 0;
  std::size_t at = 0;  // where in `bytes` the next write starts
  while (written < total) {
    pollfd p{in_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & POLLOUT) == 0) break;  // full for the whole stall, or closed
    const std::size_t want = std::min(bytes.size() - at, total - written);
    const ssize_t n = ::write(in_, bytes.data() + at, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
    at = (at + static_cast<std::size_t>(n)) % bytes.size();
  }
  ::fcntl(in_, F_SETFL, flags);
  return written;
}

std::optional<long> HostProcess::peakRssKib() const {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::optional<long> kib;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long value = 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &value) == 1) kib = value;
  }
  std::fclose(f);
  return kib;
}

bool HostProcess::readExactly(char* into, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(out_, into, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> HostProcess::readFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char header[4];
  if (!readExactly(header, sizeof header, deadline)) return std::nullopt;
  const std::uint32_t length = frameLength(header);
  std::string payload(length, '\0');
  if (!readExactly(payload.data(), length, deadline)) return std::nullopt;
  return payload;
}

std::optional<std::string> HostProcess::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buf, static_cast<std::size_t>(got));
  }
}

bool HostProcess::outputEnds(std::chrono::milliseconds timeout) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::read(out_, &c, 1) == 0;
}

void HostProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HostProcess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void HostProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> HostProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string HostProcess::stderrText() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<std::size_t>(n));
  return stderr_;
}

bool exitedCleanly(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string numberedMessage(int id) { return R"({"id":)" + std::to_string(id) + R"(,"type":"get"})"; }

}  // namespace qf::testing
