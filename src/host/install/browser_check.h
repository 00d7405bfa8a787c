#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/install/check_table.h"
#include "host/install/host_identity.h"
#include "host/install/machine_paths.h"

namespace qf {

// What the browsers' part of the check looks at, besides the files.
struct BrowserCheckSetup {
  MachinePaths machine;  // where the browsers' folders are
  std::string checker;   // this program's own file: the fixes run it (check_fixes.h)
  std::string version;   // this program's version, to tell an older or newer host apart
  IdentifyHost identify = [](const std::string& program) { return identifyHost(program); };
};

// The browsers' part of the install check.
struct BrowserCheck {
  std::vector<CheckRow> rows;
  std::size_t problems = 0;
  bool anyManifest = false;  // some browser has a manifest, working or not
  std::string firstInstall;  // the fix when none has: an install for every browser found
};

// For each browser of the table, in its order (on Windows, each registry key
// of the table, in HKCU and HKLM): each manifest found (user,
// system, inside a Flatpak app) held to the browsers' rules, with the binary
// it starts, which must answer --version as a qf-native-host does; where a
// browser finds two, which one it uses (the user's first, unless a managed
// policy forbids it user manifests); a folder on the way it cannot look into,
// blamed by name; a browser with none is "not installed". Sandboxed browsers
// get rows of their own: a Firefox snap (served through the desktop portal),
// a Chromium snap (which cannot start hosts: a problem), and a Flatpak app
// with no manifest yet. Every problem ends with the command that fixes it.
// Reads files, and runs each manifest's binary once (`identify`).
BrowserCheck checkBrowsers(const BrowserCheckSetup& setup);

}  // namespace qf
