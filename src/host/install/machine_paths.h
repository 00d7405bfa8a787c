#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/install/browser_table.h"
#include "platform/process_environment.h"

namespace qf {

// Where this user's folders and this machine's are, as the browsers (and
// Flatpak and snap) work them out from the environment. Plain data: tests
// point it at a scratch folder.
struct MachinePaths {
  std::string home;               // HOME, else the user's entry; empty when neither names one
  std::string chromiumConfig;     // CHROME_CONFIG_HOME, else XDG_CONFIG_HOME, when absolute; else ~/.config
  std::string dataHome;           // XDG_DATA_HOME when absolute, else ~/.local/share (Flatpak's per-user data)
  std::string root;               // put before every system path: empty on a real machine
  std::vector<std::string> path;  // PATH's folders

  static MachinePaths forEnvironment(const ProcessEnvironment& environment);

  // The folder a browser's per-user folder is below; empty when unknown.
  const std::string& userBase(UserRoot root) const { return root == UserRoot::home ? home : chromiumConfig; }
  // A system path as this machine holds it.
  std::string system(std::string_view absolute) const { return root + std::string(absolute); }
  // Whether one of the space-separated `commands` is an executable file on PATH.
  bool onPath(std::string_view commands) const;
  // Whether `folder` holds `command` as a program this system runs: an
  // executable regular file on Linux, COMMAND.exe on Windows.
  static bool holdsProgram(const std::string& folder, const std::string& command);
};

}  // namespace qf
