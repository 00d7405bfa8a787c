#pragma once

#include <string>

#include "host/install/install_context.h"
#include "host/install/install_options.h"

namespace qf {

// Installs the host (the binary, then a manifest per browser) or uninstalls
// it, as `request` says, reporting to `out` what it did and to `err` why it
// refused or failed. Everything is checked before anything is written, so a
// refusal (status 2) writes nothing; status 1 is a failure while writing.
//
// The steps live apart: where things go (install_paths.h), which manifest
// folders (manifest_targets.h), the Flatpak wrapper (flatpak_install.h), and
// taking it all back (host_uninstall.h); installing is here.
int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err);

}  // namespace qf
