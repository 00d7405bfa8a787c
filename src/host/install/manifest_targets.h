#pragma once

#include <string>
#include <vector>

#include "host/install/browser_table.h"
#include "host/install/install_context.h"
#include "host/install/install_options.h"

namespace qf {

// A manifest to write (or remove): where, and for whom.
struct ManifestTarget {
  std::vector<std::string> browsers;  // those that read it, each by its table name
  BrowserFamily family;
  std::string folder;                   // as the browser sees it (no destdir)
  const BrowserRow* flatpak = nullptr;  // set for a Flatpak app's folder
};

// The manifest folders of the request's scope: the Flatpak apps named, then
// the browsers named (or all), or else those found on this machine (their
// command on PATH, or the folder above their manifests' folder there, below
// `destdir`). Uninstalling everything of a user takes the Flatpak apps'
// folders along. A folder that several browsers read is one target. False,
// and why in `err`, when a browser named cannot be served (no folder, no id
// for its family) or install finds no browser at all.
bool chooseManifestTargets(const InstallRequest& request, const InstallContext& context, const std::string& destdir,
                           std::vector<ManifestTarget>& targets, std::string& err);

// The extension ids the request gives for a family's manifests.
const std::vector<std::string>& idsFor(const InstallRequest& request, BrowserFamily family);

}  // namespace qf
