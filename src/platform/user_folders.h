#pragma once

#include <optional>
#include <string>

#include "platform/process_environment.h"

namespace qf {

// The folders of the user this process runs as, found the way desktop
// programs find them. Hosts are started by browsers, portals and proxies whose
// environments may lack HOME, so the user database stands in for it.

// HOME when it is an absolute path; otherwise (unset, empty or relative) the
// home folder of the process's user in the user database. Nothing when
// neither gives one.
std::optional<std::string> homeFolder(const ProcessEnvironment& environment);

// XDG_CONFIG_HOME when it is an absolute path (a relative one is invalid and
// ignored, as the XDG base directory rules say), else the home folder's
// .config. Nothing without a home folder. On Windows: APPDATA when absolute,
// else the user's roaming application data folder, and HOME is USERPROFILE.
std::optional<std::string> userConfigFolder(const ProcessEnvironment& environment);

// Where the machine's settings go: /etc; on Windows ProgramData when it is
// absolute, else the system's program data folder.
std::string systemConfigFolder(const ProcessEnvironment& environment);

}  // namespace qf
