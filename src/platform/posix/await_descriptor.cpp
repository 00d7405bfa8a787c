#include "platform/await_descriptor.h"

#include <poll.h>

#include <cerrno>

namespace qf {

bool awaitDescriptor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLNVAL) == 0;
  }
}

}  // namespace qf
