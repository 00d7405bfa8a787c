#include "platform/process_setup.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace qf {

ProcessArguments::ProcessArguments(int argc, char** argv) : texts_(argv, argv + argc) {
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

void prepareStdio() { std::signal(SIGPIPE, SIG_IGN); }

// A pipe's write end reports POLLERR when its reader goes; with no events
// asked for, poll wakes for nothing else.
void endWhenOutputCloses(int fd) {
  std::thread([fd] {
    pollfd p{fd, 0, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (p.revents & (POLLERR | POLLHUP)) ::_exit(0);
  }).detach();
}

// Each message takes a few buffers of its own size (the request line, the
// reply line, its compact text). Left to itself, glibc maps every such buffer
// above 128 KiB afresh, faults it in page by page and unmaps it again, message
// after message: about half the host's CPU for 512 KiB messages. Buffers up to
// 4 MiB come from the heap instead, and up to 8 MiB of it freed is kept for the
// next message; larger ones, up to a 64 MiB frame's, still go back at once.
//
// With a window, several threads take and free such buffers: they share the
// one heap, rather than glibc's arena per thread, each of which would keep
// its own 8 MiB.
void reuseMemoryBetweenMessages(std::size_t window) {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (window > 1) ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace qf
