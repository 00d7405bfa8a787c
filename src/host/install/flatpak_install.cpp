#include "host/install/flatpak_install.h"

#include <filesystem>

#include "host/install/flatpak_wrapper.h"
#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"
#include "host/install/sandboxed_browsers.h"

namespace qf {

std::string flatpakWrapperFor(const ManifestTarget& target, const MachinePaths& machine) {
  return flatpakWrapperFile(flatpakAppFolder(target.flatpak->flatpakId, machine));
}

bool writeFlatpakWrapper(const ManifestTarget& target, const InstallPaths& paths, const MachinePaths& machine,
                         std::vector<std::string>& made, std::string& error) {
  const std::string wrapper = flatpakWrapperFor(target, machine);
  return makeFolders(paths.destdir + std::filesystem::path(wrapper).parent_path().string(), error, &made) &&
         replaceFile(paths.destdir + wrapper, flatpakWrapperText(paths.binary, target.flatpak->flatpakId), 0755, error);
}

bool flatpakWrapperStartsBinary(const ManifestTarget& target, const std::string& named, const InstallPaths& paths,
                                const MachinePaths& machine) {
  const auto wrapper = readWholeFile(paths.destdir + named);
  const auto starts = wrapper ? flatpakWrapperTarget(*wrapper) : std::nullopt;
  return named == flatpakWrapperFor(target, machine) && starts == paths.binary;
}

bool removeFlatpakWrapper(const ManifestTarget& target, const InstallPaths& paths, const MachinePaths& machine,
                          std::string& error) {
  const std::string wrapper = paths.destdir + flatpakWrapperFor(target, machine);
  if (!removeFile(wrapper, error)) return false;
  removeEmptyFolder(std::filesystem::path(wrapper).parent_path().string());
  return true;
}

std::string flatpakPermissionNote(const BrowserRow& app, const MachinePaths& machine) {
  const std::string id(app.flatpakId);
  std::string note = "\n" + id +
                     " runs in a Flatpak sandbox: the wrapper starts the host outside it with\n"
                     "flatpak-spawn --host, which the app may do only with the permission " +
                     kFlatpakSpawnPermission + ".\n";
  if (flatpakMaySpawnOnHost(machine, id)) {
    note += "The app has it already.\n";
  } else {
    note += "Give it with:\n    flatpak override --user " + std::string(kFlatpakSpawnPermission) + " " + id + "\n";
  }
  note +=
      "What it grants: the app may start any program on this machine as you, outside its sandbox,\n"
      "so the sandbox no longer protects you from the browser. Taken back with:\n"
      "    flatpak override --user --no-talk-name=org.freedesktop.Flatpak " +
      id +
      "\n"
      "The host then runs with the session's environment, not the browser's: its settings come\n"
      "from the configuration file.\n";
  return note;
}

std::string unnamedFlatpaksNote(const InstallRequest& request, const MachinePaths& machine) {
  std::string note;
  for (const BrowserRow& browser : browserTable()) {
    if (!flatpakInstalled(machine, browser.flatpakId) || idsFor(request, browser.family).empty()) continue;
    note += "note: " + std::string(browser.name) + " is here as the Flatpak app " + std::string(browser.flatpakId) +
            ", which reads none of the folders above: add --flatpak " + std::string(browser.flatpakId) + " for it\n";
  }
  return note;
}

}  // namespace qf
