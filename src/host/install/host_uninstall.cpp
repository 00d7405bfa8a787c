#include "host/install/host_uninstall.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "host/install/flatpak_install.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/install_record.h"
#include "host/install/manifest_locations.h"
#include "host/install/manifest_targets.h"
#include "platform/host_settings.h"
#include "platform/json.h"
#include "platform/process_settings.h"

namespace qf {

namespace {

// What a manifest file holds as its "path", when it is one.
std::optional<std::string> manifestPath(const std::string& file) {
  const auto text = readWholeFile(file);
  if (!text) return std::nullopt;
  const auto manifest = readJson(*text);
  if (!manifest) return std::nullopt;
  const auto path = manifest->find("path");
  if (!path) return std::nullopt;
  const auto s = path->asString();
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Whether the target's manifest starts the binary: directly, or through our
// wrapper for a Flatpak app.
bool startsOurBinary(const ManifestTarget& t, const InstallPaths& paths, const MachinePaths& machine) {
  const auto path = manifestPath(paths.destdir + manifestFile(t.folder));
  if (!path) return false;
  if (t.flatpak == nullptr) return *path == paths.binary;
  return flatpakWrapperStartsBinary(t, *path, paths, machine);
}

// Whether a manifest of any browser in the request's scope (user or system)
// still starts the binary.
bool binaryStillUsed(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths) {
  InstallRequest everything = request;
  everything.browsers.clear();
  everything.flatpaks.clear();
  everything.allBrowsers = false;
  std::vector<ManifestTarget> scope;
  std::string unused;  // uninstalling with no browser named never fails
  chooseManifestTargets(everything, context, paths.destdir, scope, unused);
  return std::any_of(scope.begin(), scope.end(), [&](const ManifestTarget& t) {
    return fileThere(paths.destdir + manifestFile(t.folder)) && startsOurBinary(t, paths, context.paths);
  });
}

// What uninstall leaves where it is, and where: the settings a person wrote
// and the log.
std::string whatIsLeft(const InstallRequest& request, const InstallContext& context) {
  std::string text;
  const std::string settings = request.system ? context.paths.system(kSystemSettingsFile) : context.userSettingsFile;
  if (!settings.empty() && fileThere(settings)) text += "kept " + settings + ": the settings, yours to delete\n";
  if (!context.logFile.empty() && fileThere(context.logFile)) {
    text += "kept " + context.logFile + ": the log (" + kLogVariable + "), yours to delete\n";
  }
  return text;
}

}  // namespace

int uninstallHost(const InstallRequest& request, const InstallContext& context, const InstallPaths& paths,
                  std::string& out, std::string& err) {
  std::vector<ManifestTarget> targets;
  if (!chooseManifestTargets(request, context, paths.destdir, targets, err)) return 2;
  std::size_t removed = 0;
  std::string error;
  for (const ManifestTarget& t : targets) {
    const std::string file = paths.destdir + manifestFile(t.folder);
    if (!fileThere(file)) continue;
    if (!startsOurBinary(t, paths, context.paths)) {
      err += "kept " + file + ": it names another binary\n";
      continue;
    }
    if (!removeFile(file, error)) {
      err += error + "\n";
      return 1;
    }
    out += "removed " + file + "\n";
    ++removed;
    if (t.flatpak != nullptr && !removeFlatpakWrapper(t, paths, context.paths, error)) {
      err += error + "\n";
      return 1;
    }
  }
  // The binary goes only once no manifest of this scope still starts it, and
  // its manual page and its record with it.
  const bool binaryGoes = !binaryStillUsed(request, context, paths);
  const std::string record = paths.destdir + paths.record;
  std::vector<std::string> made = paths.destdir.empty() ? readMadeFolders(record) : std::vector<std::string>{};
  if (binaryGoes) {
    for (const std::string& file :
         {paths.destdir + paths.binary, paths.manual.empty() ? std::string() : paths.destdir + paths.manual, record}) {
      if (file.empty() || !fileThere(file)) continue;
      if (!removeFile(file, error)) {
        err += error + "\n";
        return 1;
      }
      if (file != record) {
        out += "removed " + file + "\n";
        ++removed;
      }
    }
  }
  // Then the folders install made, those left empty.
  const std::vector<std::string> gone = removeEmptyFolders(made);
  for (const std::string& folder : gone) out += "removed the folder " + folder + "\n";
  if (!binaryGoes && !gone.empty()) {
    std::vector<std::string> left;
    for (const std::string& folder : made) {
      if (std::find(gone.begin(), gone.end(), folder) == gone.end()) left.push_back(folder);
    }
    // The record lists what is still there.
    if (!writeMadeFolders(record, left, error)) err += error + "\n";
  }
  if (removed == 0) out += std::string("nothing of ") + kHostName + " found to remove for " + paths.binary + "\n";
  if (binaryGoes && paths.destdir.empty()) out += whatIsLeft(request, context);
  return 0;
}

}  // namespace qf
