#include "host/install/manifest_locations.h"

#include <algorithm>

namespace qf {

std::string manifestFile(const std::string& folder) { return folder + "/" + kHostName + ".json"; }

std::string userManifestFolder(const BrowserRow& browser, const MachinePaths& paths) {
  const std::string& base = paths.userBase(browser.userRoot);
  return base.empty() ? "" : base + "/" + std::string(browser.userFolder);
}

std::string flatpakAppFolder(std::string_view appId, const MachinePaths& paths) {
  return paths.home.empty() || appId.empty() ? "" : paths.home + "/.var/app/" + std::string(appId);
}

std::string flatpakManifestFolder(const BrowserRow& browser, const MachinePaths& paths) {
  const std::string app = flatpakAppFolder(browser.flatpakId, paths);
  if (app.empty()) return "";
  // Flatpak sets XDG_CONFIG_HOME to the app's config/ folder, and Firefox's
  // apps keep their dot folder in the app's own folder.
  return browser.userRoot == UserRoot::chromiumConfig ? app + "/config/" + std::string(browser.userFolder)
                                                      : app + "/" + std::string(browser.userFolder);
}

std::vector<ManifestLocation> manifestLocations(const MachinePaths& paths) {
  std::vector<ManifestLocation> locations;
  auto add = [&](const BrowserRow& browser, ManifestScope scope, const std::string& folder,
                 std::string_view flatpakId = {}) {
    if (folder.empty()) return;
    const std::string file = manifestFile(folder);
    auto same = std::find_if(locations.begin(), locations.end(), [&](const auto& l) { return l.file == file; });
    if (same != locations.end()) {
      same->browsers.emplace_back(browser.name);
      return;
    }
    locations.push_back({{std::string(browser.name)}, browser.family, scope, file, std::string(flatpakId)});
  };
  for (const BrowserRow& browser : browserTable()) {
    add(browser, ManifestScope::user, userManifestFolder(browser, paths));
    if (!browser.systemFolder.empty()) add(browser, ManifestScope::system, paths.system(browser.systemFolder));
    if (!browser.systemAlso.empty()) add(browser, ManifestScope::system, paths.system(browser.systemAlso));
    if (!browser.flatpakId.empty()) {
      add(browser, ManifestScope::flatpak, flatpakManifestFolder(browser, paths), browser.flatpakId);
    }
  }
  return locations;
}

}  // namespace qf
