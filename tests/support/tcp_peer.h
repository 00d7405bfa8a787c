#pragma once

#include "support/test_sockets.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qf::testing {

// 127.0.0.1:`port`, as the socket calls take it.
sockaddr_in loopbackAddress(std::uint16_t port);
// Waits up to `timeout` for `fd` to become readable (or to end); false on timeout.
bool waitReadable(SocketHandle fd, std::chrono::milliseconds timeout);

// The kernel's queues of the established TCP connections to 127.0.0.1:`port`
// (as /proc/net/tcp shows them), summed over those connections: bytes the
// server's sockets have sent that the clients' kernels have not acknowledged
// yet, and bytes that reached the clients' sockets that the clients have not
// read yet. Once a server's write is acknowledged and nothing is unread, the
// client has read it. Nothing when the table cannot be read.
struct LoopbackQueues {
  std::size_t connections = 0;
  std::size_t unacknowledged = 0;
  std::size_t unread = 0;
};
std::optional<LoopbackQueues> loopbackQueues(std::uint16_t port);

// A blocking socket (POSIX or Winsock), for test peers that must not share code with what
// they test. Closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  SocketHandle fd() const { return fd_; }
  bool valid() const { return fd_ != kNoSocketHandle; }
  SocketHandle release();
  void close();

  bool writeAll(const std::string& bytes);
  // Up to `max` bytes; nothing on timeout; an empty string at end of stream.
  std::optional<std::string> readSome(std::chrono::milliseconds timeout, std::size_t max = 65536);
  // Reads until `n` bytes or `timeout`.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout);
  // Reads through the next LF; what came before it, LF included.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Sends RST instead of FIN on close.
  void setLingerZero();

 private:
  SocketHandle fd_ = kNoSocketHandle;
  std::string pending_;  // bytes read past a line end
};

// A listening socket on 127.0.0.1, on `port` or (0) an ephemeral one.
// `sharePort` lets it share the port with a PortReservation of this process.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, bool sharePort = false);
  std::uint16_t port() const { return port_; }
  SocketHandle fd() const { return socket_.fd(); }
  std::optional<Socket> accept(std::chrono::milliseconds timeout);

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens: a socket bound to it that
// never listens, held for the object's life, so connections are refused and
// no other process can take the port meanwhile (a port freed and then used
// can belong to someone else by then).
class ClosedPort {
 public:
  ClosedPort();
  std::uint16_t port() const { return port_; }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose listener never answers a new connection: its
// accept queue is full (a backlog of 0, taken by one connection of its own
// that is never accepted), so the kernel drops further SYNs and a connect
// stays under way until the client gives up.
class UnansweredPort {
 public:
  UnansweredPort();
  std::uint16_t port() const { return port_; }

 private:
  Socket listener_;
  Socket filler_;
  std::uint16_t port_ = 0;
};

// Keeps an ephemeral port of 127.0.0.1 for a server that stops and listens
// again: a bound, never-listening socket that only Listeners made with
// `sharePort` (and of the same user) can share. While no such Listener is
// open, connections to the port are refused.
class PortReservation {
 public:
  PortReservation();
  std::uint16_t port() const { return port_; }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace qf::testing
