// The native-messaging host browsers start: frames on stdin and stdout.
// Arguments (the caller's origin, or a manifest path and add-on id) are
// accepted and ignored; host_cli.h says what a person running it gets.
// Settings come from the environment and the configuration files
// (platform/process_settings.h).
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "host/host_cli.h"
#include "host/session/host_session.h"
#include "host/session/message_log.h"
#include "platform/process_settings.h"
#include "platform/window_setting.h"

namespace {

// When the browser closes our stdout, no reply can reach it any more: end at
// once rather than finish requests nobody will read. (A pipe's write end
// reports POLLERR when its reader goes; with no events asked for, poll wakes
// for nothing else.)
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

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qf::runHostCommand(argc, argv)) ::_exit(*status);
  // A closed stdout must end the host through a failed write, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  // An unreadable window is the default, one message at a time; --check says so.
  const std::size_t window = qf::windowFromSetting(qf::processSettings().value(qf::kWindowVariable));
  reuseMemoryBetweenMessages(window);
  endWhenOutputCloses(STDOUT_FILENO);
  // A log that cannot be opened leaves the host serving, and silent: stdout is
  // the browser's, and stderr is written only when the log is asked to go
  // there. --check says why.
  std::string logProblem;
  const qf::MessageLog log = qf::MessageLog::open(qf::processSettings().value(qf::kLogVariable), logProblem);
  log.start(qf::processSettings(), window);
  const int status = qf::runHostSession(STDIN_FILENO, STDOUT_FILENO, log, window);
  // Connections and queue threads are not torn down: the process just ends.
  ::_exit(status);
}
