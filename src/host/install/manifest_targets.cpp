#include "host/install/manifest_targets.h"

#include <algorithm>
#include <filesystem>

#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"

namespace qf {

namespace {

const char* idOption(BrowserFamily family) {
  return family == BrowserFamily::chromium ? "--chrome-extension" : "--firefox-extension";
}

void addTarget(std::vector<ManifestTarget>& targets, const BrowserRow& browser, const std::string& folder,
               const BrowserRow* flatpak = nullptr) {
  auto same = std::find_if(targets.begin(), targets.end(), [&](const ManifestTarget& t) { return t.folder == folder; });
  if (same != targets.end()) {
    same->browsers.emplace_back(browser.name);
  } else {
    targets.push_back({{std::string(browser.name)}, browser.family, folder, flatpak});
  }
}

}  // namespace

const std::vector<std::string>& idsFor(const InstallRequest& request, BrowserFamily family) {
  return family == BrowserFamily::chromium ? request.chromeIds : request.firefoxIds;
}

bool chooseManifestTargets(const InstallRequest& request, const InstallContext& context, const std::string& destdir,
                           std::vector<ManifestTarget>& targets, std::string& err) {
  const bool anyNamed = request.allBrowsers || !request.browsers.empty();
  for (const BrowserRow* app : request.flatpaks) {
    if (!request.uninstall && idsFor(request, app->family).empty()) {
      err = std::string(app->flatpakId) + " needs at least one " + idOption(app->family) + " ID";
      return false;
    }
    const std::string folder = flatpakManifestFolder(*app, context.paths);
    if (folder.empty()) {
      err = "no home folder is known (HOME is not set) for the Flatpak app " + std::string(app->flatpakId);
      return false;
    }
    addTarget(targets, *app, folder, app);
  }
  if (!request.flatpaks.empty() && !anyNamed) return true;

  for (const BrowserRow& browser : browserTable()) {
    const bool named = request.allBrowsers ||
                       std::find(request.browsers.begin(), request.browsers.end(), &browser) != request.browsers.end();
    if (anyNamed && !named) continue;
    const std::string folder =
        request.system ? std::string(browser.systemFolder) : userManifestFolder(browser, context.paths);
    if (folder.empty()) {
      if (!named || request.allBrowsers) continue;
      err = request.system ? "no system-wide folder is known for " + std::string(browser.name) + "; install it per user"
                           : "no home folder is known (HOME is not set)";
      return false;
    }
    if (request.uninstall) {
      addTarget(targets, browser, folder);
      continue;
    }
    if (idsFor(request, browser.family).empty()) {
      if (named && !request.allBrowsers) {
        err = std::string(browser.name) + " needs at least one " + idOption(browser.family) + " ID";
        return false;
      }
      continue;
    }
    // Found: its command is on PATH, or the folder that holds its manifests' folder exists.
    if (!named && !context.paths.onPath(browser.commands) &&
        !folderThere(destdir + std::filesystem::path(folder).parent_path().string())) {
      continue;
    }
    addTarget(targets, browser, folder);
  }
  // Uninstalling everything for a user takes the Flatpak apps' folders along.
  if (request.uninstall && !request.system && !anyNamed && request.flatpaks.empty()) {
    for (const BrowserRow& browser : browserTable()) {
      const std::string folder = flatpakManifestFolder(browser, context.paths);
      if (!folder.empty()) addTarget(targets, browser, folder, &browser);
    }
  }
  if (targets.empty() && !request.uninstall) {
    err = "no browser found for the extension ids given; name one with --browser";
    return false;
  }
  return true;
}

}  // namespace qf
