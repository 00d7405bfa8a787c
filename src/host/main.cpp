// The native-messaging host browsers start: frames on stdin and stdout.
// Arguments (the caller's origin, or a manifest path and add-on id) are
// accepted and ignored.
#include <csignal>
#include <unistd.h>

#include "host/host_session.h"

int main() {
  // A closed stdout must end the host through a failed write, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = qf::runHostSession(STDIN_FILENO, STDOUT_FILENO);
  // Connections and queue threads are not torn down: the process just ends.
  ::_exit(status);
}
