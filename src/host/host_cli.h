#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qf {

// What the process is asked to do, decided before any session starts.
//
// Browsers start the host with stdin a pipe and arguments of their own
// (Chromium the caller's origin, Firefox the manifest's path and the add-on's
// id): that always serves a session. A person who runs the host in a terminal
// gets one line on stderr instead of a host silently waiting for frames, and
// `--check` (never passed by a browser) runs the install check. `--install`
// and `--uninstall` as the first argument, which no browser passes either
// (Chromium passes an origin, Firefox an absolute path), install the host.
enum class HostCommand {
  serve,           // a browser's session over stdin and stdout
  check,           // the settings and the install check, tables on stdout
  help,            // what the host is, on stdout
  version,         // the version, on stdout
  install,         // --install OPTIONS: copy this program and write the browsers' manifests
  uninstall,       // --uninstall OPTIONS: take that back
  refuseTerminal,  // stdin is a terminal: what the host is, on stderr, and a failure
};

// `args` leaves out the program's own name.
HostCommand chooseHostCommand(const std::vector<std::string_view>& args, bool stdinIsTerminal);

// Runs the command chosen for this process (its arguments, whether stdin is a
// terminal) and returns its exit status; nothing when a session is to be
// served, in which case nothing has been read or written.
std::optional<int> runHostCommand(int argc, char** argv);

}  // namespace qf
