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

// The snap `snap` is installed (/snap/bin/NAME) or has been run by this user (~/snap/NAME).
bool snapInstalled(const MachinePaths& paths, std::string_view snap);

// The Flatpak app is installed for this user or the system, or has been run by this user (~/.var/app/ID).
bool flatpakInstalled(const MachinePaths& paths, std::string_view appId);

// The permission flatpak-spawn --host needs: talking to org.freedesktop.Flatpak.
inline constexpr const char* kFlatpakSpawnPermission = "--talk-name=org.freedesktop.Flatpak";

// Whether the app may use flatpak-spawn --host: its metadata, then the
// system's overrides (every app's, then its own), then the user's, each
// later one winning, as Flatpak itself applies them.
bool flatpakMaySpawnOnHost(const MachinePaths& paths, std::string_view appId);

}  // namespace qf
