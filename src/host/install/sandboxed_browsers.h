#pragma once

#include <string_view>

#include "host/install/machine_paths.h"

namespace qf {

// Browsers that run confined, and what that means for a native host.
//
// - A snap of Firefox reaches hosts through the desktop portal, which reads
//   the manifests in ~/.mozilla and starts the host itself: the host works,
//   with the environment of the portal rather than the browser's.
// - A snap of a Chromium-family browser cannot start native hosts at all.
// - A Flatpak browser reads manifests inside its app folder and can start a
//   host outside its sandbox only through flatpak-spawn --host, which the app
//   must be allowed (it may talk to org.freedesktop.Flatpak).
//
// These only look at files; safe from any thread.

// Each is told by its installation, never by a folder of the user's alone:
// ~/snap/NAME and ~/.var/app/ID are made by a run, by an install of ours, or
// by hand, and outlive the snap or the app.

// The snap `snap` is installed: its folder /snap/NAME, where snapd mounts it.
bool snapInstalled(const MachinePaths& paths, std::string_view snap);

// The Flatpak app is installed for this user (XDG_DATA_HOME's flatpak/app/ID)
// or for the system (/var/lib/flatpak/app/ID): the installation's metadata of
// its current version.
bool flatpakInstalled(const MachinePaths& paths, std::string_view appId);

// The permission flatpak-spawn --host needs: talking to org.freedesktop.Flatpak.
inline constexpr const char* kFlatpakSpawnPermission = "--talk-name=org.freedesktop.Flatpak";

// Whether the app may use flatpak-spawn --host: its metadata, then the
// system's overrides (every app's, then its own), then the user's, each
// later one winning, as Flatpak itself applies them.
bool flatpakMaySpawnOnHost(const MachinePaths& paths, std::string_view appId);

}  // namespace qf
