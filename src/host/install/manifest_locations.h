#pragma once

#include <string>
#include <vector>

#include "host/install/browser_table.h"
#include "host/install/machine_paths.h"

namespace qf {

enum class ManifestScope {
  user,     // the user's own folder: read first, unless a policy forbids it
  system,   // for every user
  flatpak,  // inside a Flatpak app's own folder
};

// One place the host's manifest is read from.
struct ManifestLocation {
  std::vector<std::string> browsers;  // those that read it: Chrome's channels share one system folder
  BrowserFamily family;
  ManifestScope scope;
  std::string file;       // the manifest's full path
  std::string flatpakId;  // the app, for the flatpak scope
};

// Every place a browser of the table reads com.qf.native_host.json from, each
// file once: the user folders (left out when no home is known), the system
// folders (those some distributions use included), and the Flatpak apps' folders.
std::vector<ManifestLocation> manifestLocations(const MachinePaths& paths);

// The folders of one browser; empty when it has none (or no home is known).
std::string userManifestFolder(const BrowserRow& browser, const MachinePaths& paths);
std::string flatpakManifestFolder(const BrowserRow& browser, const MachinePaths& paths);
// A Flatpak app's own folder, ~/.var/app/ID: inside the sandbox it has the same path.
std::string flatpakAppFolder(std::string_view appId, const MachinePaths& paths);

// The manifest's file in `folder`.
std::string manifestFile(const std::string& folder);

}  // namespace qf
