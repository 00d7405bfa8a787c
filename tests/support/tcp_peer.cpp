#include "tcp_peer.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace qf::testing {

bool waitReadable(SocketHandle fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = pollSockets(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && interrupted()) continue;
    return r > 0;
  }
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::optional<LoopbackQueues> loopbackQueues(std::uint16_t port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return std::nullopt;
  constexpr unsigned kLoopback = 0x0100007F;  // 127.0.0.1 as the table prints it
  constexpr unsigned kEstablished = 0x01;
  LoopbackQueues queues;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    unsigned localAddress, localPort, remoteAddress, remotePort, state, tx, rx;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %8X:%8X", &localAddress, &localPort, &remoteAddress, &remotePort,
                    &state, &tx, &rx) != 7 ||
        state != kEstablished || localAddress != kLoopback || remoteAddress != kLoopback) {
      continue;
    }
    if (localPort == port) {
      ++queues.connections;
      queues.unacknowledged += tx;
    } else if (remotePort == port) {
      queues.unread += rx;
    }
  }
  std::fclose(table);
  return queues;
}

namespace {

// A TCP socket bound to 127.0.0.1:`port`; with `sharePort`, other sockets of
// this user that ask for it may bind the same port.
Socket boundSocket(std::uint16_t port, bool sharePort) {
  Socket s(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
  if (!s.valid()) throw std::runtime_error("socket");
  const int one = 1;
  const auto* on = reinterpret_cast<const char*>(&one);
  // Windows's SO_REUSEADDR would let anyone bind a port in use: only a
  // shared one asks for it there.
  if (kShareBoundPort != SO_REUSEADDR || sharePort) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, on, sizeof one);
  if (sharePort) ::setsockopt(s.fd(), SOL_SOCKET, kShareBoundPort, on, sizeof one);
  sockaddr_in addr = loopbackAddress(port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  return s;
}

std::uint16_t boundPort(const Socket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Socket::~Socket() { close(); }

SocketHandle Socket::release() {
  const SocketHandle fd = fd_;
  fd_ = kNoSocketHandle;
  return fd;
}

void Socket::close() {
  if (fd_ != kNoSocketHandle) closeSocketHandle(fd_);
  fd_ = kNoSocketHandle;
}

bool Socket::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done), kNoSignal);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Socket::readSome(std::chrono::milliseconds timeout, std::size_t max) {
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, max);
    pending_.erase(0, out.size());
    return out;
  }
  if (!waitReadable(fd_, timeout)) return std::nullopt;
  std::string buf(max, '\0');
  std::ptrdiff_t n;
  do {
    n = ::recv(fd_, buf.data(), static_cast<int>(buf.size()), 0);
  } while (n < 0 && interrupted());
  if (n < 0) return std::string();  // treat a reset like the end of the stream
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string Socket::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto chunk = readSome(left, n - out.size());
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

std::optional<std::string> Socket::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Each read's bytes are searched once, so that a long line costs its
  // length, not its length times the reads it took.
  std::size_t searched = 0;
  for (;;) {
    const auto lf = pending_.find('\n', searched);
    searched = pending_.size();
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) return std::nullopt;
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Socket::setLingerZero() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

Listener::Listener(std::uint16_t port, bool sharePort) : socket_(boundSocket(port, sharePort)) {
  if (::listen(socket_.fd(), 128) != 0) throw std::runtime_error("listen");
  port_ = boundPort(socket_);
}

std::optional<Socket> Listener::accept(std::chrono::milliseconds timeout) {
  if (!waitReadable(socket_.fd(), timeout)) return std::nullopt;
#ifdef _WIN32
  const SocketHandle fd = ::accept(socket_.fd(), nullptr, nullptr);
#else
  const SocketHandle fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
  if (fd == kNoSocketHandle) return std::nullopt;
  return Socket(fd);
}

ClosedPort::ClosedPort() : socket_(boundSocket(0, false)), port_(boundPort(socket_)) {}

UnansweredPort::UnansweredPort() : listener_(boundSocket(0, false)) {
  if (::listen(listener_.fd(), 0) != 0) throw std::runtime_error("listen");
  port_ = boundPort(listener_);
  filler_ = Socket(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
  sockaddr_in addr = loopbackAddress(port_);
  if (::connect(filler_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
}

PortReservation::PortReservation() : socket_(boundSocket(0, true)), port_(boundPort(socket_)) {}

}  // namespace qf::testing
