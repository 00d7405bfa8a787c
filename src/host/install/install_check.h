#pragma once

#include <string>
#include <vector>

#include "host/install/machine_paths.h"
#include "relay/relay_config.h"

namespace qf {

// What the install check looks at.
struct InstallCheckSetup {
  MachinePaths machine;  // where the browsers' folders are
  RelayConfig server;

  // Every browser's places on this machine, and the server the host would use
  // with these settings.
  static InstallCheckSetup forEnvironment(const ProcessEnvironment& environment, const Settings& settings);
};

// The check a user runs when a browser says the host is not found, forbidden
// or has exited: for each browser, the manifests found and what is wrong with
// them, then whether the companion server takes a connection. Appends a short
// table to `out` and returns 0 when nothing is wrong, 1 otherwise (a broken
// manifest, no manifest for any browser, or a server that does not answer).
// Blocks for up to the relay's connect wait.
int runInstallCheck(const InstallCheckSetup& setup, std::string& out);

}  // namespace qf
