// The native-messaging host browsers start: frames on stdin and stdout.
// Arguments (the caller's origin, or a manifest path and add-on id, and on
// Windows Chrome's --parent-window=<handle>) are accepted and ignored;
// host_cli.h says what a person running it gets. Settings come from the
// environment and the configuration files (platform/process_settings.h).
#include <unistd.h>

#include "host/host_cli.h"
#include "host/session/host_session.h"
#include "host/session/message_log.h"
#include "platform/process_settings.h"
#include "platform/process_setup.h"
#include "platform/window_setting.h"

int main(int argc, char** argv) {
  qf::ProcessArguments arguments(argc, argv);
  if (const auto status = qf::runHostCommand(arguments.argc(), arguments.argv())) ::_exit(*status);
  // A closed stdout must end the host through a failed write, not kill it.
  qf::prepareStdio();
  // An unreadable window is the default, one message at a time; --check says so.
  const std::size_t window = qf::windowFromSetting(qf::processSettings().value(qf::kWindowVariable));
  qf::reuseMemoryBetweenMessages(window);
  // When the browser closes our stdout, no reply can reach it any more.
  qf::endWhenOutputCloses(STDOUT_FILENO);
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
