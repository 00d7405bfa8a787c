#include "support/test_sockets.h"

#ifndef _WIN32
#include <sys/eventfd.h>
#endif

#include <stdexcept>

namespace qf::testing {

#ifdef _WIN32

namespace {

// The tests' own sockets may come before any of Asio's, which starts Winsock too.
const bool winsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

TestWake::TestWake() {
  handle_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long on = 1;
  if (!winsockStarted || handle_ == INVALID_SOCKET ||
      ::bind(handle_, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(handle_, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(handle_, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::ioctlsocket(handle_, FIONBIO, &on) != 0) {
    throw std::runtime_error("wake socket");
  }
}

TestWake::~TestWake() { ::closesocket(handle_); }

void TestWake::wake() {
  const char one = 1;
  ::send(handle_, &one, 1, 0);
}

void TestWake::drain() {
  char bytes[64];
  while (::recv(handle_, bytes, sizeof bytes, 0) > 0) {
  }
}

#else

TestWake::TestWake() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle_ < 0) throw std::runtime_error("eventfd");
}

TestWake::~TestWake() { ::close(handle_); }

void TestWake::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(handle_, &one, sizeof one);
}

void TestWake::drain() {
  std::uint64_t drained = 0;
  [[maybe_unused]] const ssize_t n = ::read(handle_, &drained, sizeof drained);
}

#endif

}  // namespace qf::testing
