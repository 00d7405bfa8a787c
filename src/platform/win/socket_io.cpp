#include "platform/socket_io.h"

#include <winsock2.h>

#include <climits>

namespace qf {

namespace {

boost::system::error_code lastError() { return {::WSAGetLastError(), boost::system::system_category()}; }

int clamped(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

// Winsock has no per-call flag for it: the socket's own mode says.
bool prepareNonBlockingIo(NativeSocket socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

std::ptrdiff_t receiveNow(NativeSocket socket, char* into, std::size_t size, boost::system::error_code& error) {
  const int n = ::recv(socket, into, clamped(size), 0);
  if (n == SOCKET_ERROR) {
    error = lastError();
    return -1;
  }
  // Wine hands the end of the stream to a receive that meets a reset (real
  // Windows fails it with WSAECONNRESET); a send of nothing still fails then,
  // and takes nothing from a stream that merely ended.
  const char none = 0;
  if (n == 0 && ::send(socket, &none, 0, 0) == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET) {
    error = {WSAECONNRESET, boost::system::system_category()};
    return -1;
  }
  return n;
}

std::ptrdiff_t sendNow(NativeSocket socket, const char* from, std::size_t size, boost::system::error_code& error) {
  const int n = ::send(socket, from, clamped(size), 0);
  if (n == SOCKET_ERROR) {
    error = lastError();
    return -1;
  }
  return n;
}

bool wouldBlock(const boost::system::error_code& error) noexcept {
  return error.category() == boost::system::system_category() && error.value() == WSAEWOULDBLOCK;
}

void closeNative(NativeSocket socket) noexcept {
  if (socket != kNoSocket) ::closesocket(socket);
}

int pollSockets(SocketPoll* polls, std::size_t count, int timeoutMs) {
  if (count > kMaxSocketPolls) return -1;
  // WSAPoll takes only sockets that are there.
  WSAPOLLFD fds[kMaxSocketPolls];
  std::size_t at[kMaxSocketPolls];
  ULONG used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    polls[i].readable = polls[i].writable = polls[i].broken = false;
    if (polls[i].socket == kNoSocket) continue;
    fds[used] = {polls[i].socket,
                 static_cast<SHORT>((polls[i].read ? POLLRDNORM : 0) | (polls[i].write ? POLLWRNORM : 0)), 0};
    at[used++] = i;
  }
  if (used == 0) {
    ::Sleep(timeoutMs < 0 ? 1000 : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int r = ::WSAPoll(fds, used, timeoutMs);
  if (r <= 0) return r == SOCKET_ERROR ? -1 : 0;
  for (ULONG k = 0; k < used; ++k) {
    SocketPoll& p = polls[at[k]];
    p.readable = (fds[k].revents & (POLLRDNORM | POLLRDBAND)) != 0;
    p.writable = (fds[k].revents & POLLWRNORM) != 0;
    p.broken = (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

}  // namespace qf
