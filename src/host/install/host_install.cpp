#include "host/install/host_install.h"

#include <vector>

#include "host/install/flatpak_install.h"
#include "host/install/host_manifest.h"
#include "host/install/host_uninstall.h"
#include "host/install/install_files.h"
#include "host/install/install_paths.h"
#include "host/install/manifest_locations.h"
#include "host/install/manifest_targets.h"
#include "host/install/sandboxed_browsers.h"

namespace qf {

namespace {

// A manifest ready to write: its file (destdir included) and its text.
struct ManifestFile {
  std::string file;
  std::string text;
};

// Every text that goes into a manifest, or names a Flatpak wrapper, checked
// before anything is written. False (a refusal) when one cannot be had.
bool composeManifests(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths,
                      const std::vector<ManifestTarget>& targets, std::vector<ManifestFile>& manifests,
                      std::string& err) {
  for (const ManifestTarget& t : targets) {
    std::string named = paths.binary;
    if (t.flatpak != nullptr) {
      named = flatpakWrapperFor(t, context.paths);
      if (!cleanPath(named, "/", "the Flatpak app's folder", err)) return false;
    }
    auto text = hostManifestText(t.family, named, idsFor(request, t.family));
    if (!text) {
      err = "a path is not valid UTF-8: " + named;
      return false;
    }
    manifests.push_back({paths.destdir + manifestFile(t.folder), std::move(*text)});
  }
  return true;
}

// This program, copied to the binary's place.
bool copyBinary(const InstallContext& context, const InstallPaths& paths, std::string& err) {
  const auto self = readWholeFile(context.selfBinary);
  if (!self) {
    err = "cannot read this program's own file " + context.selfBinary;
    return false;
  }
  return makeFolders(paths.destdir + paths.bindir, err) && replaceFile(paths.destdir + paths.binary, *self, 0755, err);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// A snap of the browser does not read the folder just written the way a
// package's browser does: say so.
std::string snapNote(const ManifestTarget& t, const MachinePaths& machine) {
  std::string note;
  for (const auto& name : t.browsers) {
    const BrowserRow* browser = findBrowser(name);
    if (browser == nullptr || !snapInstalled(machine, browser->snap)) continue;
    if (browser->family == BrowserFamily::firefox) {
      note += "note: " + name +
              " is also installed as a snap: that one reaches the host through the desktop portal,\n"
              "which reads this manifest; the host then has the portal's environment, so its settings\n"
              "come from the configuration file.\n";
    } else {
      note += "note: " + name +
              " is also installed as a snap, which cannot start native-messaging hosts: this manifest\n"
              "serves " +
              name + " from a package, or use its Flatpak with --flatpak.\n";
    }
  }
  return note;
}

int installHost(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths,
                std::string& out, std::string& err) {
  if (request.chromeIds.empty() && request.firefoxIds.empty()) {
    err = "name at least one extension: --chrome-extension ID or --firefox-extension ID";
    return 2;
  }
  std::vector<ManifestTarget> targets;
  if (!chooseManifestTargets(request, context, paths.destdir, targets, err)) return 2;
  std::vector<ManifestFile> manifests;
  if (!composeManifests(request, context, paths, targets, manifests, err)) return 2;

  if (!copyBinary(context, paths, err)) return 1;
  out += "installed " + paths.destdir + paths.binary + "\n";

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ManifestTarget& t = targets[i];
    if (t.flatpak != nullptr && !writeFlatpakWrapper(t, paths, context.paths, err)) return 1;
    if (!makeFolders(paths.destdir + t.folder, err) || !replaceFile(manifests[i].file, manifests[i].text, 0644, err)) {
      return 1;
    }
    if (t.flatpak != nullptr) {
      out += "registered for " + joined(t.browsers) + " as the Flatpak app " + std::string(t.flatpak->flatpakId) +
             ": " + manifests[i].file + ", through " + paths.destdir + flatpakWrapperFor(t, context.paths) + "\n";
      out += flatpakPermissionNote(*t.flatpak, context.paths);
    } else {
      out += "registered for " + joined(t.browsers) + ": " + manifests[i].file + "\n";
      if (!request.system) out += snapNote(t, context.paths);
    }
  }
  if (request.flatpaks.empty() && !request.system) out += unnamedFlatpaksNote(request, context.paths);
  return 0;
}

}  // namespace

int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err) {
  const auto paths = settleInstallPaths(request, context, err);
  if (!paths) return 2;
  return request.uninstall ? uninstallHost(request, context, *paths, out, err)
                           : installHost(request, context, *paths, out, err);
}

}  // namespace qf
