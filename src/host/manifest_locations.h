#pragma once

#include <string>
#include <vector>

#include "host/host_manifest.h"
#include "platform/process_environment.h"

namespace qf {

// One place a browser looks for the host's manifest.
struct ManifestLocation {
  std::string browser;  // chromium, chrome, brave, edge or firefox
  BrowserFamily family;
  bool system;          // read for every user, rather than for the user alone
  std::string file;     // the manifest's full path
};

// Where each browser on Linux looks for com.qf.native_host.json: the user's
// own folders (under XDG_CONFIG_HOME when it is absolute, else ~/.config, for
// the Chromium family; ~/.mozilla for Firefox) and the system's. The same
// places scripts/install-host writes to, plus Firefox's /usr/lib64.
std::vector<ManifestLocation> manifestLocations(const ProcessEnvironment& environment);

}  // namespace qf
