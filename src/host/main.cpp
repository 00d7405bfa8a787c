// The native-messaging host browsers start: frames on stdin and stdout.
// Arguments (the caller's origin, or a manifest path and add-on id) are
// accepted and ignored; host_cli.h says what a person running it gets.
// Settings come from the environment and the configuration files
// (relay/process_settings.h).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "host/host_cli.h"
#include "host/host_session.h"
#include "host/message_log.h"
#include "relay/process_settings.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = qf::runHostCommand(argc, argv)) ::_exit(*status);
  // A closed stdout must end the host through a failed write, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  endWhenOutputCloses(STDOUT_FILENO);
  // A log that cannot be opened leaves the host serving, and silent: stdout is
  // the browser's, and stderr is written only when the log is asked to go
  // there. --check says why.
  std::string logProblem;
  const qf::MessageLog log = qf::MessageLog::open(qf::processSettings().value(qf::kLogVariable), logProblem);
  const int status = qf::runHostSession(STDIN_FILENO, STDOUT_FILENO, log);
  // Connections and queue threads are not torn down: the process just ends.
  ::_exit(status);
}
