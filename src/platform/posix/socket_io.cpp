#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qf {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

// Every call below passes MSG_DONTWAIT: the descriptor's own mode stays as it is.
bool prepareNonBlockingIo(NativeSocket) { return true; }

std::ptrdiff_t receiveNow(NativeSocket socket, char* into, std::size_t size, boost::system::error_code& error) {
  ssize_t n;
  do {
    n = ::recv(socket, into, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = lastError();
  return n;
}

std::ptrdiff_t sendNow(NativeSocket socket, const char* from, std::size_t size, boost::system::error_code& error) {
  ssize_t n;
  do {
    n = ::send(socket, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = lastError();
  return n;
}

bool wouldBlock(const boost::system::error_code& error) noexcept {
  return error.category() == boost::system::system_category() &&
         (error.value() == EAGAIN || error.value() == EWOULDBLOCK);
}

void closeNative(NativeSocket socket) noexcept {
  if (socket >= 0) ::close(socket);
}

int pollSockets(SocketPoll* polls, std::size_t count, int timeoutMs) {
  if (count > kMaxSocketPolls) return -1;
  pollfd fds[kMaxSocketPolls];
  for (std::size_t i = 0; i < count; ++i) {
    const short events = static_cast<short>((polls[i].read ? POLLIN : 0) | (polls[i].write ? POLLOUT : 0));
    // poll() leaves out a negative descriptor by itself.
    fds[i] = {polls[i].socket, events, 0};
  }
  int r;
  do {
    r = ::poll(fds, count, timeoutMs);
  } while (r < 0 && errno == EINTR);
  for (std::size_t i = 0; i < count; ++i) {
    const short got = r > 0 ? fds[i].revents : 0;
    polls[i].readable = (got & POLLIN) != 0;
    polls[i].writable = (got & POLLOUT) != 0;
    polls[i].broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

}  // namespace qf
