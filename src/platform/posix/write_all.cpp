#include "platform/write_all.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/await_descriptor.h"

namespace qf {

bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes, {}); }

bool writeAll(int fd, std::string_view first, std::string_view second) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    const bool both = !first.empty();
    const ssize_t n = both ? ::writev(fd, parts, 2) : ::writev(fd, parts + 1, 1);
    if (n < 0 && errno == EINTR) continue;
    // No room yet on a descriptor left non-blocking: a reader makes some.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitDescriptor(fd, POLLOUT)) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    const std::size_t fromFirst = std::min(done, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(done - fromFirst);
  }
  return true;
}

}  // namespace qf
