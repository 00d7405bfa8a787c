#include "host/install/browser_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "host/install/flatpak_wrapper.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"
#include "host/install/sandboxed_browsers.h"

namespace qf {

namespace {

const char* scopeName(ManifestScope scope) {
  switch (scope) {
    case ManifestScope::user: return "user";
    case ManifestScope::system: return "system";
    case ManifestScope::flatpak: return "flatpak";
  }
  return "";
}

std::string joined(const std::vector<std::string>& names, const char* between) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : between) + n;
  return text;
}

std::string idList(const std::vector<std::string>& ids) { return joined(ids, ", "); }

// The host a Flatpak app's manifest starts through our wrapper, held to the
// same test as a manifest's binary; and whether the app may use the wrapper.
void examineFlatpakRoute(const ManifestLocation& location, const std::string& wrapper, const MachinePaths& paths,
                         CheckRow& row, std::string& host) {
  const auto text = readWholeFile(wrapper);
  const auto target = text ? flatpakWrapperTarget(*text) : std::nullopt;
  if (!target) {
    row.problems.push_back("the manifest names " + wrapper +
                           ", not the wrapper qf-native-host --install --flatpak writes: from inside the sandbox, "
                           "only something like it can start a host");
    return;
  }
  host = *target;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    row.problems.push_back("the wrapper starts " + host + ", which does not exist");
  } else if (!S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0) {
    row.problems.push_back("the wrapper starts " + host + ", which is not an executable file");
  }
  if (!flatpakMaySpawnOnHost(paths, location.flatpakId)) {
    row.problems.push_back(location.flatpakId +
                           " may not start programs outside its sandbox, which the wrapper needs: "
                           "flatpak override --user " +
                           kFlatpakSpawnPermission + " " + location.flatpakId);
  }
}

CheckRow manifestRow(const ManifestLocation& location, const MachinePaths& paths) {
  CheckRow row{joined(location.browsers, ","), scopeName(location.scope), location.file, "", {}};
  const auto text = readWholeFile(location.file);
  if (!text) {
    row.problems.push_back("cannot be read");
  } else {
    const ManifestFindings found = examineManifest(*text, location.family);
    row.problems = found.problems;
    std::string runs = found.path;
    if (row.problems.empty() && location.scope == ManifestScope::flatpak) {
      examineFlatpakRoute(location, found.path, paths, row, runs);
    }
    if (row.problems.empty()) {
      // The ids, so that a browser's "forbidden" can be matched against them.
      row.state = location.scope == ManifestScope::flatpak
                      ? "ok through flatpak-spawn: runs " + runs + " outside the sandbox for " + idList(found.allowed)
                      : "ok: runs " + runs + " for " + idList(found.allowed);
    }
  }
  if (!row.problems.empty()) row.state = "BROKEN";
  return row;
}

}  // namespace

BrowserCheck checkBrowsers(const MachinePaths& paths) {
  BrowserCheck check;
  const std::vector<ManifestLocation> locations = manifestLocations(paths);
  std::set<std::string> shown;
  for (const BrowserRow& browser : browserTable()) {
    const std::string name(browser.name);
    bool found = false;
    bool flatpakManifest = false;
    for (const auto& location : locations) {
      if (std::find(location.browsers.begin(), location.browsers.end(), name) == location.browsers.end()) continue;
      // lstat: a dangling link is a manifest the browser cannot read, not an absent one.
      if (!fileThere(location.file)) continue;
      found = true;
      flatpakManifest = flatpakManifest || location.scope == ManifestScope::flatpak;
      if (!shown.insert(location.file).second) continue;
      check.rows.push_back(manifestRow(location, paths));
      check.problems += check.rows.back().problems.size();
    }
    check.anyManifest = check.anyManifest || found;

    if (flatpakInstalled(paths, browser.flatpakId) && !flatpakManifest) {
      check.rows.push_back({name,
                            "flatpak",
                            "no manifest",
                            "not installed: scripts/install-host --flatpak " + std::string(browser.flatpakId),
                            {}});
      found = true;
    }
    if (snapInstalled(paths, browser.snap)) {
      const std::string what = "the snap " + std::string(browser.snap);
      if (browser.family == BrowserFamily::firefox) {
        check.rows.push_back({name,
                              "snap",
                              what,
                              "through the desktop portal, which reads the user's manifest (~/.mozilla) and starts the "
                              "host with the settings of the configuration file, not the browser's environment",
                              {}});
      } else {
        check.rows.push_back(
            {name,
             "snap",
             what,
             "CANNOT START HOSTS",
             {name + " as a snap cannot start native-messaging hosts: its confinement forbids it. Use " + name +
              " from a Debian package" +
              (browser.flatpakId.empty()
                   ? std::string()
                   : ", or its Flatpak (scripts/install-host --flatpak " + std::string(browser.flatpakId) + ")")}});
        ++check.problems;
      }
    }
    if (!found) check.rows.push_back({name, "-", "no manifest", "not installed", {}});
  }
  return check;
}

}  // namespace qf
