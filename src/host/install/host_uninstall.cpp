#include "host/install/host_uninstall.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "host/install/flatpak_install.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"
#include "host/install/manifest_targets.h"
#include "platform/json.h"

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
  // The binary goes only once no manifest of this scope still starts it.
  if (!binaryStillUsed(request, context, paths) && fileThere(paths.destdir + paths.binary)) {
    if (!removeFile(paths.destdir + paths.binary, error)) {
      err += error + "\n";
      return 1;
    }
    out += "removed " + paths.destdir + paths.binary + "\n";
    ++removed;
  }
  if (removed == 0) out += std::string("nothing of ") + kHostName + " found to remove for " + paths.binary + "\n";
  return 0;
}

}  // namespace qf
