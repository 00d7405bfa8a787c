#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host_system.h"
#include "platform/process_environment.h"
#include "platform/settings.h"

namespace qf {

// Where the host's settings live. Browsers, desktop portals and sandbox
// proxies start the host with environments of their own, so the settings a
// user means to keep are in files:
//
//   $XDG_CONFIG_HOME/qf-native-host/config   (~/.config/... by default)
//   /etc/qf-native-host/config
//
// and on Windows
//
//   %APPDATA%\qf-native-host\config
//   %ProgramData%\qf-native-host\config
//
// Each setting comes from the environment, else the user's file, else the
// system's, else its default.
inline constexpr const char* kSettingsFolderName = "qf-native-host";
inline constexpr const char* kSettingsFileName = "config";
// The system's file on Linux; Windows's is under %ProgramData% (settingsFilePaths).
inline constexpr const char* kSystemSettingsFile = "/etc/qf-native-host/config";

// The files as a person names them on `system`, before any environment says
// where they are: the user's, then the system's (the two above).
struct SettingsFilesNamed {
  std::string_view user;
  std::string_view system;
};
constexpr SettingsFilesNamed settingsFilesNamed(HostSystem system) {
  if (system == HostSystem::windows)
    return {"%APPDATA%\\qf-native-host\\config", "%ProgramData%\\qf-native-host\\config"};
  return {"$XDG_CONFIG_HOME/qf-native-host/config (~/.config/qf-native-host/config)", kSystemSettingsFile};
}

// The files in the order they are consulted: the user's (left out when no
// home folder can be found), then the system's, which is always the last.
std::vector<std::string> settingsFilePaths(const ProcessEnvironment& environment);

// The environment and the files it leads to, read now.
Settings loadSettings(const ProcessEnvironment& environment);

// The process's settings: read on first use, from any thread, and kept for the
// process's life. Later changes to the environment or the files have no
// effect until the host is started again.
const Settings& processSettings();

}  // namespace qf
