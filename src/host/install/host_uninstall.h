#pragma once

#include <string>

#include "host/install/install_context.h"
#include "host/install/install_options.h"
#include "host/install/install_paths.h"

namespace qf {

// Takes back what install wrote in the request's scope: each manifest that
// starts the binary (with a Flatpak app's wrapper), then the binary itself
// once no manifest of the scope's every browser still starts it. A manifest
// naming another binary is kept, and `err` says so. Reports to `out` what it
// removed; status 2 when a browser named cannot be served, 1 when a file
// cannot be removed.
int uninstallHost(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths,
                  std::string& out, std::string& err);

}  // namespace qf
