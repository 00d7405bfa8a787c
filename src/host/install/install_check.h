#pragma once

#include <string>
#include <vector>

#include "host/install/browser_check.h"
#include "host/install/machine_paths.h"
#include "relay/relay_config.h"

namespace qf {

// What the install check looks at.
struct InstallCheckSetup {
  BrowserCheckSetup browsers;    // the machine's folders, and who checks
  RelayConfig server;            // where the companion should answer
  std::string userSettingsFile;  // where a fix puts a setting; empty when no home is known

  // Every browser's places on this machine, and the server the host would use
  // with these settings; `checker` is this program's own file.
  static InstallCheckSetup forEnvironment(const ProcessEnvironment& environment, const Settings& settings,
                                          std::string checker);
};

// The check a user runs when a browser says the host is not found, forbidden
// or has exited: for each browser, the manifests found and what is wrong with
// them, then whether the companion server takes a connection. Appends a short
// table to `out` and returns 0 when nothing is wrong, 1 otherwise (a broken
// manifest, no manifest for any browser, or a server that does not answer),
// each problem with the command that fixes it. Blocks for up to the relay's
// connect wait, and for each manifest's binary as it answers --version.
int runInstallCheck(const InstallCheckSetup& setup, std::string& out);

}  // namespace qf
