#pragma once

// The few socket calls whose names or types differ between POSIX and
// Winsock, for the test peers (tcp_peer, fake_companion), which speak plain
// sockets of their own rather than the host's platform layer. Everything
// else they call has one name on both.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>

namespace qf::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocketHandle = INVALID_SOCKET;
inline constexpr int kCloseOnExec = 0;  // sockets are not inherited unless asked
inline constexpr int kNoSignal = 0;     // there is no SIGPIPE
inline constexpr int kShareBoundPort = SO_REUSEADDR;
inline constexpr int kShutBoth = SD_BOTH;
inline int pollSockets(pollfd* fds, unsigned count, int timeoutMs) { return ::WSAPoll(fds, count, timeoutMs); }
inline void closeSocketHandle(SocketHandle s) { ::closesocket(s); }
inline bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocketHandle = -1;
inline constexpr int kCloseOnExec = SOCK_CLOEXEC;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShareBoundPort = SO_REUSEPORT;
inline constexpr int kShutBoth = SHUT_RDWR;
inline int pollSockets(pollfd* fds, unsigned count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline void closeSocketHandle(SocketHandle s) { ::close(s); }
inline bool interrupted() { return errno == EINTR; }
#endif

// Something another thread makes readable to wake a thread polling it with
// sockets: an eventfd on Linux; on Windows, whose poll takes sockets only, a
// UDP socket on loopback connected to itself. Stays readable once woken.
class TestWake {
 public:
  TestWake();
  ~TestWake();
  TestWake(const TestWake&) = delete;
  TestWake& operator=(const TestWake&) = delete;
  SocketHandle handle() const { return handle_; }
  void wake();
  void drain();

 private:
  SocketHandle handle_ = kNoSocketHandle;
};

}  // namespace qf::testing
