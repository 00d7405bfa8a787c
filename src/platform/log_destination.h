#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host_settings.h"

namespace qf {

// The log setting's value that sends the log to stderr, which Firefox shows in
// its Browser Console and Chromium writes to its own log.
inline constexpr std::string_view kLogToStderr = "stderr";
// Why a log to stderr is off when stderr is the host's stdout.
inline constexpr const char* kStderrIsStdout =
    "stderr is the host's own output (as a wrapper's 2>&1 makes it), where only frames may go";

// Opens where the log `setting` (the value of QF_EXT_LOG) sends lines, and
// returns a descriptor of its own (close-on-exec), or -1. No value, or an
// empty one: -1, and no problem, the log is off. "stderr": stderr, when it is
// open and is not stdout, where a log line would break the frames. Anything else must be the absolute path of a regular
// file that is the user's own, in folders no other user can write (platform/trusted_file.h): it is opened for
// appending, and created with mode 0600 when missing. A value that asks for a log that cannot be had gives -1, and
// `problem` says why. The session's log and `--check` both open it here, so that the check says what the host would
// find.
int openLogDestination(const std::optional<std::string>& setting, std::string& problem);

}  // namespace qf
