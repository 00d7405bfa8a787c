#include "common/echo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qf::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnections = 256;

struct Connection {
  int fd = -1;
  std::string partial;  // lines mode: bytes after the last LF seen
  std::string out;      // bytes the kernel has not taken yet
  std::size_t outAt = 0;
  // With a reply delay: lines received, each with when it is due to go back.
  std::deque<std::pair<Clock::time_point, std::string>> later;
};

// Sends what it can without blocking; false when the connection broke.
bool flush(Connection& c) {
  while (c.outAt < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      c.outAt += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  c.out.clear();
  c.outAt = 0;
  return true;
}

// Reads what is there and queues the echo; false at the end of the stream or
// on an error.
bool readAndEcho(Connection& c, EchoMode mode, const std::string& answer, std::chrono::milliseconds replyAfter,
                 std::vector<char>& buf) {
  for (int rounds = 0; rounds < 16; ++rounds) {
    const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (mode == EchoMode::bytes) {
      c.out.append(buf.data(), got);
    } else if (mode == EchoMode::answer) {
      for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + got - p)));) {
        c.out.append(answer).push_back('\n');
        ++p;
      }
    } else if (const void* lastLf = ::memrchr(buf.data(), '\n', got)) {
      // Only the new bytes are searched, so long lines in small pieces stay linear.
      const std::size_t upTo = static_cast<std::size_t>(static_cast<const char*>(lastLf) - buf.data()) + 1;
      if (replyAfter.count() > 0) {
        c.later.emplace_back(Clock::now() + replyAfter, c.partial + std::string(buf.data(), upTo));
      } else {
        c.out.append(c.partial);
        c.out.append(buf.data(), upTo);
      }
      c.partial.assign(buf.data() + upTo, got - upTo);
    } else {
      c.partial.append(buf.data(), got);
    }
    if (!flush(c)) return false;
    if (!c.out.empty()) return true;  // wait for the client to read before reading more
    if (got < buf.size()) return true;
  }
  return true;
}

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

void serve(int listenFd, EchoMode mode, const std::string& answer, std::chrono::milliseconds replyAfter, int stopFd,
           Clock::time_point deadline) {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // Delayed lines that are due go out; the next one due bounds the wait.
    Clock::time_point wake = deadline;
    for (Connection& c : conns) {
      while (!c.later.empty() && c.later.front().first <= Clock::now()) {
        c.out.append(c.later.front().second);
        c.later.pop_front();
      }
      if (!c.later.empty()) wake = std::min(wake, c.later.front().first);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    const auto untilWake = std::clamp<std::chrono::nanoseconds>(wake - Clock::now(), std::chrono::nanoseconds(0),
                                                                std::chrono::milliseconds(500));
    const timespec timeout{0, static_cast<long>(untilWake.count())};
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({listenFd, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
    for (const Connection& c : conns) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    const int r = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if (fds[0].revents != 0) return;  // stop asked, or the parent is gone
    // Connections first: the vector may grow below, and fds[i + 2] pairs with conns[i] only until then.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      const short ev = fds[i + 2].revents;
      bool alive = true;
      if (ev & POLLOUT) alive = flush(c);
      if (alive && c.out.empty() && (ev & (POLLIN | POLLHUP | POLLERR))) {
        alive = readAndEcho(c, mode, answer, replyAfter, buf);
      }
      if (!alive) {
        ::close(c.fd);
        continue;
      }
      if (kept != i) conns[kept] = std::move(c);
      ++kept;
    }
    conns.resize(kept);
    if (fds[1].revents & POLLIN) {
      for (int k = 0; k < 64 && conns.size() < kMaxConnections; ++k) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        c.fd = fd;
        conns.push_back(std::move(c));
      }
    }
  }
}

[[noreturn]] void runChild(EchoMode mode, const std::string& answer, std::chrono::milliseconds replyAfter,
                           std::chrono::seconds limit, int reportFd, int stopFd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing else of the parent's stays open here: another server's stop pipe
  // held in this child would keep that server from seeing its parent go.
  const unsigned lo = static_cast<unsigned>(std::min(reportFd, stopFd));
  const unsigned hi = static_cast<unsigned>(std::max(reportFd, stopFd));
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0u, 0);
  // Whoever reads this process's output (a pipe to tee, say) must not wait for the server.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  std::uint16_t port = 0;
  const int listenFd = listenLoopback(port);
  if (listenFd < 0) port = 0;
  const bool reported = ::write(reportFd, &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  ::close(reportFd);
  if (listenFd >= 0 && reported) serve(listenFd, mode, answer, replyAfter, stopFd, Clock::now() + limit);
  ::_exit(0);
}

}  // namespace

EchoServerProcess::EchoServerProcess(EchoMode mode, std::chrono::seconds limit, const std::string& answer,
                                     std::chrono::milliseconds replyAfter) {
  int report[2];
  int stopPipe[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("pipe2");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(stopPipe[1]);
    runChild(mode, answer, replyAfter, limit, report[1], stopPipe[0], parent);
  }
  ::close(report[1]);
  ::close(stopPipe[0]);
  stopFd_ = stopPipe[1];
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(stopFd_);
    throw std::runtime_error("fork");
  }
  pollfd p{report[0], POLLIN, 0};
  std::uint16_t port = 0;
  ssize_t n = -1;
  if (::poll(&p, 1, 5000) > 0) n = ::read(report[0], &port, sizeof port);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof port) || port == 0) {
    stop();
    throw std::runtime_error("echo server did not start");
  }
  port_ = port;
}

EchoServerProcess::~EchoServerProcess() { stop(); }

void EchoServerProcess::stop() {
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
  if (pid_ <= 0) return;
  // It sees the pipe close within one poll; SIGKILL if it has not gone after 2 s.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace qf::bench
