// Install and uninstall on Windows: the program and a manifest per browser
// family in %LOCALAPPDATA%\qf-native-host (%ProgramData% with --system),
// and for each browser of the table that reads hosts on Windows, the
// registry key named as the host under its key in HKCU (HKLM with --system),
// whose default value is the manifest's path.
#include "host/install/host_install.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "host/install/browser_table.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/win/registry.h"
#include "platform/path_text.h"
#include "platform/process_environment.h"
#include "platform/user_folders.h"

namespace qf {

namespace {

inline constexpr const char* kFolderName = "qf-native-host";
inline constexpr const char* kProgramName = "qf-native-host.exe";

// One registry key to write, and the browsers that read it.
struct RegistryTarget {
  std::string key;  // the browsers' key, below the hive, with the host's name
  BrowserFamily family;
  std::vector<std::string> browsers;
};

struct WindowsPlaces {
  win::Hive hive;
  std::string folder;
  std::string program;
  std::vector<RegistryTarget> targets;
};

std::string manifestIn(const std::string& folder, BrowserFamily family) {
  return joinPath(folder,
                  std::string(kHostName) + (family == BrowserFamily::chromium ? ".chromium" : ".firefox") + ".json");
}

const std::vector<std::string>& idsOf(const InstallRequest& request, BrowserFamily family) {
  return family == BrowserFamily::chromium ? request.chromeIds : request.firefoxIds;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// Paths compared as Windows compares them: without regard to case.
bool samePath(std::string a, std::string b) {
  const auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(a);
  lower(b);
  return a == b;
}

// Where everything goes, checked before anything is written. Nothing, and
// why in `err`, for what Windows has no place for.
std::optional<WindowsPlaces> settle(const InstallRequest& request, const InstallContext& context, std::string& err) {
  if (!request.flatpaks.empty()) {
    err = "--flatpak is for Linux: Windows has no Flatpak";
    return std::nullopt;
  }
  if (!request.prefix.empty() || !request.bindir.empty() || !request.destdir.empty()) {
    err = "--prefix, --bindir and --destdir are for Linux: on Windows the host goes in %LOCALAPPDATA%\\" +
          std::string(kFolderName) + " (%ProgramData%\\" + kFolderName + " with --system)";
    return std::nullopt;
  }
  if (request.system && !context.privileged) {
    err = "--system writes HKLM and %ProgramData%: run it from an administrator's prompt";
    return std::nullopt;
  }
  WindowsPlaces places{request.system ? win::Hive::machine : win::Hive::user, "", "", {}};
  const std::string base = request.system ? systemConfigFolder(ProcessEnvironment::current()) : context.paths.dataHome;
  if (base.empty()) {
    err = "no %LOCALAPPDATA% folder to install into";
    return std::nullopt;
  }
  places.folder = joinPath(base, kFolderName);
  places.program = joinPath(places.folder, kProgramName);

  const bool named = !request.browsers.empty() && !request.allBrowsers;
  for (const BrowserRow& row : browserTable()) {
    const bool asked =
        !named || std::find(request.browsers.begin(), request.browsers.end(), &row) != request.browsers.end();
    if (!asked) continue;
    if (row.windowsKey.empty()) {
      if (named) {
        err = std::string(row.name) + " documents no registry key for hosts on Windows";
        return std::nullopt;
      }
      continue;
    }
    // A browser whose family has no extension named gets no manifest.
    if (!request.uninstall && idsOf(request, row.family).empty()) {
      if (named) {
        err =
            std::string(row.name) + " needs an extension id of its family (--chrome-extension or --firefox-extension)";
        return std::nullopt;
      }
      continue;
    }
    const std::string key = std::string(row.windowsKey) + "\\" + kHostName;
    auto same = std::find_if(places.targets.begin(), places.targets.end(),
                             [&key](const RegistryTarget& t) { return t.key == key; });
    if (same == places.targets.end()) {
      places.targets.push_back({key, row.family, {std::string(row.name)}});
    } else {
      same->browsers.emplace_back(row.name);
    }
  }
  return places;
}

int install(const InstallRequest& request, const InstallContext& context, const WindowsPlaces& places, std::string& out,
            std::string& err) {
  if (request.chromeIds.empty() && request.firefoxIds.empty()) {
    err = "name at least one extension: --chrome-extension ID or --firefox-extension ID";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> manifests;  // file, text
  for (const BrowserFamily family : {BrowserFamily::chromium, BrowserFamily::firefox}) {
    if (idsOf(request, family).empty()) continue;
    auto text = hostManifestText(family, places.program, idsOf(request, family));
    if (!text) {
      err = "a path is not valid UTF-8: " + places.program;
      return 2;
    }
    manifests.emplace_back(manifestIn(places.folder, family), std::move(*text));
  }
  if (!makeFolders(places.folder, err)) return 1;
  // Run from its own place (a second install, to change the ids), the
  // program is there already, and Windows keeps a running program's file.
  if (!samePath(context.selfBinary, places.program)) {
    const auto self = readWholeFile(context.selfBinary);
    if (!self) {
      err = "cannot read this program's own file " + context.selfBinary;
      return 1;
    }
    if (!replaceFile(places.program, *self, 0755, err)) return 1;
  }
  out += "installed " + places.program + "\n";
  for (const auto& [file, text] : manifests) {
    if (!replaceFile(file, text, 0644, err)) return 1;
  }
  for (const RegistryTarget& t : places.targets) {
    const std::string manifest = manifestIn(places.folder, t.family);
    if (!win::setDefaultValue(places.hive, t.key, manifest, err)) return 1;
    out += "registered for " + joined(t.browsers) + ": " + win::hiveName(places.hive) + "\\" + t.key + " -> " +
           manifest + "\n";
  }
  return 0;
}

int uninstall(const InstallRequest& request, const InstallContext& context, const WindowsPlaces& places,
              std::string& out, std::string& err) {
  std::size_t removed = 0;
  for (const RegistryTarget& t : places.targets) {
    if (!win::defaultValue(places.hive, t.key)) continue;
    if (!win::deleteKey(places.hive, t.key, err)) return 1;
    out += "unregistered for " + joined(t.browsers) + ": " + win::hiveName(places.hive) + "\\" + t.key + "\n";
    ++removed;
  }
  // The files go only when no browser is left registered: a --browser
  // uninstall keeps them for the others.
  const bool everyBrowser = request.browsers.empty() || request.allBrowsers;
  if (everyBrowser) {
    for (const BrowserFamily family : {BrowserFamily::chromium, BrowserFamily::firefox}) {
      const std::string file = manifestIn(places.folder, family);
      if (!fileThere(file)) continue;
      if (!removeFile(file, err)) return 1;
      out += "removed " + file + "\n";
      ++removed;
    }
    if (fileThere(places.program)) {
      if (samePath(context.selfBinary, places.program)) {
        out += "note: " + places.program +
               " is the program running now, which Windows keeps: delete it once "
               "this has ended\n";
      } else if (removeFile(places.program, err)) {
        out += "removed " + places.program + "\n";
        ++removed;
      } else {
        return 1;
      }
    }
    removeEmptyFolder(places.folder);
  }
  if (removed == 0) out += std::string("nothing of ") + kHostName + " found to remove\n";
  return 0;
}

}  // namespace

int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err) {
  const auto places = settle(request, context, err);
  if (!places) return 2;
  return request.uninstall ? uninstall(request, context, *places, out, err)
                           : install(request, context, *places, out, err);
}

}  // namespace qf
