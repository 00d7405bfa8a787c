#include "host/install/host_install.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "host/install/flatpak_install.h"
#include "host/install/host_manifest.h"
#include "host/install/host_uninstall.h"
#include "host/install/install_files.h"
#include "host/install/install_paths.h"
#include "host/install/install_record.h"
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
bool copyBinary(const InstallContext& context, const InstallPaths& paths, std::vector<std::string>& made,
                std::string& err) {
  const auto self = readWholeFile(context.selfBinary);
  if (!self) {
    err = "cannot read this program's own file " + context.selfBinary;
    return false;
  }
  return makeFolders(paths.destdir + paths.bindir, err, &made) &&
         replaceFile(paths.destdir + paths.binary, *self, 0755, err);
}

// The manual page given, read before anything is written.
bool readManPage(const InstallRequest& request, const InstallContext& context, std::optional<std::string>& page,
                 std::string& err) {
  if (request.manPage.empty()) return true;
  const auto file = cleanPath(request.manPage, context.workingFolder, "the manual page's path", err);
  if (!file) return false;
  page = readWholeFile(*file);
  if (!page) err = "cannot read the manual page " + *file;
  return page.has_value();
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

// Writes the binary, the manual page and the manifests, adding each folder
// it makes to `made`.
int writeInstall(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths,
                 const std::vector<ManifestTarget>& targets, const std::vector<ManifestFile>& manifests,
                 const std::optional<std::string>& manPage, std::vector<std::string>& made, std::string& out,
                 std::string& err) {
  if (!copyBinary(context, paths, made, err)) return 1;
  out += "installed " + paths.destdir + paths.binary + "\n";
  if (manPage && !paths.manual.empty()) {
    const std::string file = paths.destdir + paths.manual;
    if (!makeFolders(std::filesystem::path(file).parent_path().string(), err, &made) ||
        !replaceFile(file, *manPage, 0644, err)) {
      return 1;
    }
    out += "installed " + file + "\n";
  }

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ManifestTarget& t = targets[i];
    if (t.flatpak != nullptr && !writeFlatpakWrapper(t, paths, context.paths, made, err)) return 1;
    if (!makeFolders(paths.destdir + t.folder, err, &made) ||
        !replaceFile(manifests[i].file, manifests[i].text, 0644, err)) {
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
  std::optional<std::string> manPage;
  if (!readManPage(request, context, manPage, err)) return 2;

  std::vector<std::string> made;
  const int status = writeInstall(request, context, paths, targets, manifests, manPage, made, out, err);
  // Also after a failure part-way: what was made by then is for uninstall to take back.
  std::string recordError;
  if (paths.destdir.empty() && !addMadeFolders(paths.record, made, recordError)) {
    err += (err.empty() ? "" : "\n") + recordError + ": uninstall will leave the folders made now";
  }
  return status;
}

}  // namespace

int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err) {
  const auto paths = settleInstallPaths(request, context, err);
  if (!paths) return 2;
  return request.uninstall ? uninstallHost(request, context, *paths, out, err)
                           : installHost(request, context, *paths, out, err);
}

}  // namespace qf
