#pragma once

#include <string>
#include <vector>

#include "host/install/browser_table.h"
#include "host/install/install_options.h"
#include "host/install/install_paths.h"
#include "host/install/machine_paths.h"
#include "host/install/manifest_targets.h"

namespace qf {

// The Flatpak part of install and uninstall. A Flatpak app's manifest names a
// wrapper in the app's own folder (flatpak_wrapper.h) rather than the binary:
// the wrapper starts the host outside the sandbox, which the app must be
// allowed to do.

// The wrapper a Flatpak target's manifest names (no destdir).
std::string flatpakWrapperFor(const ManifestTarget& target, const MachinePaths& machine);

// Writes the target's wrapper, below the destdir, to start the binary; the
// folders it makes are added to `made`.
bool writeFlatpakWrapper(const ManifestTarget& target, const InstallPaths& paths, const MachinePaths& machine,
                         std::vector<std::string>& made, std::string& error);

// Whether `named` (what the target's manifest names) is its wrapper, and the
// wrapper starts the binary.
bool flatpakWrapperStartsBinary(const ManifestTarget& target, const std::string& named, const InstallPaths& paths,
                                const MachinePaths& machine);

// Removes the target's wrapper, and its folder when that is left empty.
bool removeFlatpakWrapper(const ManifestTarget& target, const InstallPaths& paths, const MachinePaths& machine,
                          std::string& error);

// What the app must be allowed, whether it is, and what allowing it grants.
std::string flatpakPermissionNote(const BrowserRow& app, const MachinePaths& machine);

// A note for each browser here as a Flatpak app that the request has ids for
// but does not name: that app reads none of the folders a user install writes.
std::string unnamedFlatpaksNote(const InstallRequest& request, const MachinePaths& machine);

}  // namespace qf
