#include "platform/thread_wake.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace qf {

namespace {

// Winsock must be started before the first socket; Asio starts it as well,
// and each start counts on its own.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The thread's wake: a UDP socket on loopback connected to its own address,
// so that a byte sent on it arrives on it. Closed with the thread.
class Owned {
 public:
  Owned() {
    if (!winsockStarted()) return;
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    u_long on = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::ioctlsocket(s, FIONBIO, &on) != 0) {
      ::closesocket(s);
      return;
    }
    socket_ = s;
  }
  ~Owned() {
    if (socket_ != kNoSocket) ::closesocket(socket_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  NativeSocket socket() const noexcept { return socket_; }

 private:
  NativeSocket socket_ = kNoSocket;
};

}  // namespace

NativeSocket ThreadWake::forThisThread() {
  thread_local Owned wake;
  return wake.socket();
}

// A full buffer refuses the byte: it is readable already.
void ThreadWake::interrupt(NativeSocket wake) {
  const char one = 1;
  ::send(wake, &one, 1, 0);
}

void ThreadWake::drain(NativeSocket wake) {
  char bytes[64];
  while (::recv(wake, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace qf
