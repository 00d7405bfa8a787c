#pragma once

#include <string>

#include "host/install/install_options.h"
#include "host/install/machine_paths.h"

namespace qf {

// What install and uninstall work with besides the request.
struct InstallContext {
  MachinePaths paths;         // the user's folders (home, config), and PATH for finding browsers
  std::string selfBinary;     // the file installed as the host: this program
  std::string workingFolder;  // what relative --prefix, --bindir and --destdir are read against
  bool privileged = false;    // may write the system's folders
};

// Installs the host (the binary, then a manifest per browser) or uninstalls
// it, as `request` says, reporting to `out` what it did and to `err` why it
// refused or failed. Everything is checked before anything is written, so a
// refusal (status 2) writes nothing; status 1 is a failure while writing.
int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err);

}  // namespace qf
