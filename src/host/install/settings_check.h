#pragma once

#include <cstddef>
#include <string>

#include "platform/settings.h"

namespace qf {

// The settings part of `--check`. For every setting the host reads: where its
// value comes from (the environment, which file, or its default) and what the
// host makes of it; and for each configuration file whether it was read, is
// not there, or was ignored and why. Appends a table to `out` and returns how
// many problems it found: a file ignored, and a log asked for that cannot be
// opened (the check opens it as the host would, creating it when missing).
// A log to stderr is shown with what would turn it off: stderr is the one the
// browser gives the host, not the check's.
// Lines of a file that set nothing and names the host does not know are
// listed under the file, but are no problem: a newer host's setting, say.
std::size_t checkSettings(const Settings& settings, std::string& out);

}  // namespace qf
