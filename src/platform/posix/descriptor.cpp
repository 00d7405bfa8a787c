#include "platform/descriptor.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/await_descriptor.h"

namespace qf {

std::ptrdiff_t readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // Nothing yet on a descriptor left non-blocking is no end of input.
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !awaitDescriptor(fd, POLLIN)) return n;
  }
}

std::ptrdiff_t writeSome(int fd, const char* bytes, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, bytes, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool hasRoomNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool isRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qf
