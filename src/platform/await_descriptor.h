#pragma once

namespace qf {

// Waits, however long it takes, until `fd` is ready for `events` (POLLIN or
// POLLOUT) or has reached its end or failed: for stdin and stdout when a
// launcher left them non-blocking, where a read that finds nothing yet and a
// write that finds no room yet fail with EAGAIN rather than wait. The read or
// write tried again then says which. False only when `fd` is no open
// descriptor.
bool awaitDescriptor(int fd, short events);

}  // namespace qf
