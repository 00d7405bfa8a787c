#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/install/browser_table.h"
#include "platform/host_system.h"

namespace qf {

// What `qf-native-host --install ...` or `--uninstall ...` is asked to do.
// Ids are checked here (they go into manifests); paths are checked when they
// are made absolute (install_paths.h).
struct InstallRequest {
  bool uninstall = false;
  bool help = false;
  std::vector<std::string> chromeIds;       // 32 letters a-p each
  std::vector<std::string> firefoxIds;      // add-on ids
  std::vector<const BrowserRow*> browsers;  // named with --browser, each once
  bool allBrowsers = false;                 // --browser all
  std::vector<const BrowserRow*> flatpaks;  // named with --flatpak APP-ID, each once
  std::string prefix;                       // the binary goes in PREFIX/bin; empty: the default
  std::string bindir;                       // or exactly here
  std::string destdir;                      // everything is written below it; manifests name the paths without it
  std::string manPage;                      // a manual page to install in PREFIX/share/man/man1; empty: none
  bool system = false;
};

// One option of --install and --uninstall, as the parser takes it and the
// help shows it: the one list of them.
struct InstallOption {
  std::string_view name;              // "--browser"
  std::string_view value;             // what it takes ("NAME"); empty for none
  std::string_view help;              // what it does; "@browsers" and "@flatpaks" stand for the table's lists
  bool onWindows = true;              // Windows's install takes it (the others it refuses, saying why)
  std::string_view windowsHelp = {};  // what it does on Windows, where that differs
};
std::span<const InstallOption> installOptions();

// Reads the options after --install (or --uninstall). Nothing, and the
// reason in `error`, for anything it cannot take.
std::optional<InstallRequest> parseInstallOptions(std::span<const std::string_view> args, bool uninstall,
                                                  std::string& error);

// The options `system` takes, one paragraph each, folded to fit a terminal;
// the browsers (those with a place on that system) and Flatpak apps come from
// the table.
std::string installOptionsHelp(HostSystem system = kHostSystem);

// Where install puts the host on `system`, for --help: on Windows the folders
// and each registry key with the browsers that read it; nothing on Linux,
// whose options say it.
std::string installPlacesHelp(HostSystem system = kHostSystem);

// What --install --help prints: the usage, what install and uninstall do, and
// the options.
std::string installHelp(std::string_view program, HostSystem system = kHostSystem);

}  // namespace qf
