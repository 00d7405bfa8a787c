#pragma once

#include <cstddef>
#include <vector>

#include "host/install/check_table.h"
#include "host/install/machine_paths.h"

namespace qf {

// The browsers' part of the install check.
struct BrowserCheck {
  std::vector<CheckRow> rows;
  std::size_t problems = 0;
  bool anyManifest = false;  // some browser has a manifest, working or not
};

// For each browser of the table, in its order: each manifest found (user,
// system, inside a Flatpak app) held to the browsers' rules, with the binary
// it starts; a browser with none is "not installed". Sandboxed browsers get
// rows of their own: a Firefox snap (served through the desktop portal), a
// Chromium snap (which cannot start hosts: a problem), and a Flatpak app
// with no manifest yet. Reads files only.
BrowserCheck checkBrowsers(const MachinePaths& paths);

}  // namespace qf
