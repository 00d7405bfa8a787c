#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_system.h"

namespace qf {

// What the process is asked to do, decided before any session starts.
//
// Browsers start the host with stdin a pipe and arguments of their own
// (Chromium the caller's origin, and on Windows --parent-window=...; Firefox
// the manifest's path and the add-on's id): that always serves a session,
// whatever the arguments. The host's own options are never a browser's: a
// lone --check, --help, -h or --version, or --send, --install or --uninstall
// as the first argument (Chromium passes an origin first, Firefox an absolute
// path). A person who runs the host in a terminal with a browser's arguments,
// or none, gets one line on stderr instead of a host silently waiting for
// frames; with an option the host does not know, that option named.
enum class HostCommand {
  serve,           // a browser's session over stdin and stdout
  check,           // the settings and the install check, tables on stdout
  help,            // the usage, every option and every setting, on stdout
  version,         // the version, on stdout
  send,            // --send MESSAGE: one message through the relay, the reply on stdout
  install,         // --install OPTIONS: copy this program and write the browsers' manifests
  uninstall,       // --uninstall OPTIONS: take that back
  refuseTerminal,  // stdin is a terminal: what the host is, on stderr, and a failure
  usageError,      // an option not understood: named on stderr (usageProblem), and a failure
};

// `args` leaves out the program's own name.
HostCommand chooseHostCommand(const std::vector<std::string_view>& args, bool stdinIsTerminal);

// For usageError: what is wrong with the arguments, in a few words.
std::string usageProblem(const std::vector<std::string_view>& args);

// What --help prints on `system`: the usage, the options of every command
// (on Windows those it takes, and where install puts the host), and the
// settings with where they are read and their defaults
// (platform/host_settings.h), in that system's words.
std::string hostHelp(std::string_view program, HostSystem system = kHostSystem);

// Runs the command chosen for this process (its arguments, whether stdin is a
// terminal) and returns its exit status; nothing when a session is to be
// served, in which case nothing has been read or written.
std::optional<int> runHostCommand(int argc, char** argv);

}  // namespace qf
