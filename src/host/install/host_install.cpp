#include "host/install/host_install.h"

#include <algorithm>
#include <filesystem>

#include "host/install/flatpak_wrapper.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"
#include "host/install/sandboxed_browsers.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {

namespace {

constexpr const char* kBinaryName = "qf-native-host";

// A manifest to write (or remove): where, and for whom.
struct Target {
  std::vector<std::string> browsers;
  BrowserFamily family;
  std::string folder;                   // as the browser sees it (no destdir)
  const BrowserRow* flatpak = nullptr;  // set for a Flatpak app's folder
};

// Absolute and tidy, without resolving links (a prefix may not exist yet).
// Nothing for a path that has no business in a manifest: control characters,
// or bytes that are not UTF-8.
std::optional<std::string> cleanPath(const std::string& path, const std::string& workingFolder, const char* what,
                                     std::string& err) {
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    err = std::string(what) + " contains control characters";
    return std::nullopt;
  }
  if (!isValidUtf8(path)) {
    err = std::string(what) + " is not valid UTF-8";
    return std::nullopt;
  }
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(workingFolder) / p;
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

const std::vector<std::string>& idsFor(const InstallRequest& request, BrowserFamily family) {
  return family == BrowserFamily::chromium ? request.chromeIds : request.firefoxIds;
}

const char* idOption(BrowserFamily family) {
  return family == BrowserFamily::chromium ? "--chrome-extension" : "--firefox-extension";
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

void addTarget(std::vector<Target>& targets, const BrowserRow& browser, const std::string& folder,
               const BrowserRow* flatpak = nullptr) {
  auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.folder == folder; });
  if (same != targets.end()) {
    same->browsers.emplace_back(browser.name);
  } else {
    targets.push_back({{std::string(browser.name)}, browser.family, folder, flatpak});
  }
}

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

class Installer {
 public:
  Installer(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err)
      : request_(request), context_(context), out_(out), err_(err) {}

  int run() {
    if (!settle()) return 2;
    return request_.uninstall ? uninstall() : install();
  }

 private:
  // Every path made absolute and checked; the scope's rules applied.
  bool settle() {
    if (!request_.destdir.empty()) {
      const auto d = cleanPath(request_.destdir, context_.workingFolder, "the destdir", err_);
      if (!d) return false;
      destdir_ = *d == "/" ? "" : *d;
    }
    if (request_.system && destdir_.empty() && !context_.privileged) {
      err_ = "--system writes to /etc and /usr: run it as root (e.g. with sudo)";
      return false;
    }
    std::string bindir = request_.bindir;
    if (bindir.empty()) {
      std::string prefix = request_.prefix;
      if (prefix.empty()) {
        if (!request_.system && context_.paths.home.empty()) {
          err_ = "no home folder is known (HOME is not set): give --prefix";
          return false;
        }
        prefix = request_.system ? "/usr/local" : context_.paths.home + "/.local";
      }
      const auto p = cleanPath(prefix, context_.workingFolder, "the prefix", err_);
      if (!p) return false;
      bindir = (*p == "/" ? "" : *p) + "/bin";
    }
    const auto b = cleanPath(bindir, context_.workingFolder, "the bindir", err_);
    if (!b) return false;
    bindir_ = *b;
    binary_ = (bindir_ == "/" ? "" : bindir_) + "/" + kBinaryName;
    return true;
  }

  // The folders of the scope: the browsers named (or all), or else those found.
  bool chooseTargets(std::vector<Target>& targets) {
    const bool anyNamed = request_.allBrowsers || !request_.browsers.empty();
    for (const BrowserRow* app : request_.flatpaks) {
      if (!request_.uninstall && idsFor(request_, app->family).empty()) {
        err_ = std::string(app->flatpakId) + " needs at least one " + idOption(app->family) + " ID";
        return false;
      }
      const std::string folder = flatpakManifestFolder(*app, context_.paths);
      if (folder.empty()) {
        err_ = "no home folder is known (HOME is not set) for the Flatpak app " + std::string(app->flatpakId);
        return false;
      }
      addTarget(targets, *app, folder, app);
    }
    if (!request_.flatpaks.empty() && !anyNamed) return true;

    for (const BrowserRow& browser : browserTable()) {
      const bool named = request_.allBrowsers || std::find(request_.browsers.begin(), request_.browsers.end(),
                                                           &browser) != request_.browsers.end();
      if (anyNamed && !named) continue;
      const std::string folder =
          request_.system ? std::string(browser.systemFolder) : userManifestFolder(browser, context_.paths);
      if (folder.empty()) {
        if (!named || request_.allBrowsers) continue;
        err_ = request_.system
                   ? "no system-wide folder is known for " + std::string(browser.name) + "; install it per user"
                   : "no home folder is known (HOME is not set)";
        return false;
      }
      if (request_.uninstall) {
        addTarget(targets, browser, folder);
        continue;
      }
      if (idsFor(request_, browser.family).empty()) {
        if (named && !request_.allBrowsers) {
          err_ = std::string(browser.name) + " needs at least one " + idOption(browser.family) + " ID";
          return false;
        }
        continue;
      }
      // Found: its command is on PATH, or the folder that holds its manifests' folder exists.
      if (!named && !context_.paths.onPath(browser.commands) &&
          !folderThere(destdir_ + std::filesystem::path(folder).parent_path().string())) {
        continue;
      }
      addTarget(targets, browser, folder);
    }
    // Uninstalling everything for a user takes the Flatpak apps' folders along.
    if (request_.uninstall && !request_.system && !anyNamed && request_.flatpaks.empty()) {
      for (const BrowserRow& browser : browserTable()) {
        const std::string folder = flatpakManifestFolder(browser, context_.paths);
        if (!folder.empty()) addTarget(targets, browser, folder, &browser);
      }
    }
    if (targets.empty() && !request_.uninstall) {
      err_ = "no browser found for the extension ids given; name one with --browser";
      return false;
    }
    return true;
  }

  // The file a Flatpak target's manifest names: the wrapper in the app's folder.
  std::string wrapperFor(const Target& t) const {
    return flatpakWrapperFile(flatpakAppFolder(t.flatpak->flatpakId, context_.paths));
  }

  int install() {
    if (request_.chromeIds.empty() && request_.firefoxIds.empty()) {
      err_ = "name at least one extension: --chrome-extension ID or --firefox-extension ID";
      return 2;
    }
    std::vector<Target> targets;
    if (!chooseTargets(targets)) return 2;
    // Every text that goes into a manifest or a wrapper, checked before anything is written.
    std::vector<std::pair<std::string, std::string>> manifests;  // file (destdir included), text
    for (const Target& t : targets) {
      std::string named = binary_;
      if (t.flatpak != nullptr) {
        named = wrapperFor(t);
        if (!cleanPath(named, "/", "the Flatpak app's folder", err_)) return 2;
      }
      auto text = hostManifestText(t.family, named, idsFor(request_, t.family));
      if (!text) {
        err_ = "a path is not valid UTF-8: " + named;
        return 2;
      }
      manifests.emplace_back(destdir_ + manifestFile(t.folder), std::move(*text));
    }

    const auto self = readWholeFile(context_.selfBinary);
    if (!self) {
      err_ = "cannot read this program's own file " + context_.selfBinary;
      return 1;
    }
    std::string error;
    if (!makeFolders(destdir_ + bindir_, error) || !replaceFile(destdir_ + binary_, *self, 0755, error)) {
      err_ = error;
      return 1;
    }
    out_ += "installed " + destdir_ + binary_ + "\n";

    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Target& t = targets[i];
      if (t.flatpak != nullptr) {
        const std::string wrapper = wrapperFor(t);
        if (!makeFolders(destdir_ + std::filesystem::path(wrapper).parent_path().string(), error) ||
            !replaceFile(destdir_ + wrapper, flatpakWrapperText(binary_, t.flatpak->flatpakId), 0755, error)) {
          err_ = error;
          return 1;
        }
      }
      if (!makeFolders(destdir_ + t.folder, error) ||
          !replaceFile(manifests[i].first, manifests[i].second, 0644, error)) {
        err_ = error;
        return 1;
      }
      if (t.flatpak != nullptr) {
        out_ += "registered for " + joined(t.browsers) + " as the Flatpak app " + std::string(t.flatpak->flatpakId) +
                ": " + manifests[i].first + ", through " + destdir_ + wrapperFor(t) + "\n";
        explainFlatpak(*t.flatpak);
      } else {
        out_ += "registered for " + joined(t.browsers) + ": " + manifests[i].first + "\n";
        if (!request_.system) noteSnap(t);
      }
    }
    if (request_.flatpaks.empty() && !request_.system) noteFlatpaks();
    return 0;
  }

  void explainFlatpak(const BrowserRow& app) {
    const std::string id(app.flatpakId);
    out_ += "\n" + id +
            " runs in a Flatpak sandbox: the wrapper starts the host outside it with\n"
            "flatpak-spawn --host, which the app may do only with the permission " +
            kFlatpakSpawnPermission + ".\n";
    if (flatpakMaySpawnOnHost(context_.paths, id)) {
      out_ += "The app has it already.\n";
    } else {
      out_ += "Give it with:\n    flatpak override --user " + std::string(kFlatpakSpawnPermission) + " " + id + "\n";
    }
    out_ +=
        "What it grants: the app may start any program on this machine as you, outside its sandbox,\n"
        "so the sandbox no longer protects you from the browser. Taken back with:\n"
        "    flatpak override --user --no-talk-name=org.freedesktop.Flatpak " +
        id +
        "\n"
        "The host then runs with the session's environment, not the browser's: its settings come\n"
        "from the configuration file.\n";
  }

  // A snap of the browser does not read the folder just written the way a
  // package's browser does: say so.
  void noteSnap(const Target& t) {
    for (const auto& name : t.browsers) {
      const BrowserRow* browser = findBrowser(name);
      if (browser == nullptr || !snapInstalled(context_.paths, browser->snap)) continue;
      if (browser->family == BrowserFamily::firefox) {
        out_ += "note: " + name +
                " is also installed as a snap: that one reaches the host through the desktop portal,\n"
                "which reads this manifest; the host then has the portal's environment, so its settings\n"
                "come from the configuration file.\n";
      } else {
        out_ += "note: " + name +
                " is also installed as a snap, which cannot start native-messaging hosts: this manifest\n"
                "serves " +
                name + " from a package, or use its Flatpak with --flatpak.\n";
      }
    }
  }

  void noteFlatpaks() {
    for (const BrowserRow& browser : browserTable()) {
      if (!flatpakInstalled(context_.paths, browser.flatpakId) || idsFor(request_, browser.family).empty()) continue;
      out_ += "note: " + std::string(browser.name) + " is here as the Flatpak app " + std::string(browser.flatpakId) +
              ", which reads none of the folders above: add --flatpak " + std::string(browser.flatpakId) + " for it\n";
    }
  }

  // Whether the manifest in `folder` (as the browser sees it) starts our
  // binary: directly, or through our wrapper for a Flatpak app.
  bool namesOurBinary(const Target& t) const {
    const auto path = manifestPath(destdir_ + manifestFile(t.folder));
    if (!path) return false;
    if (t.flatpak == nullptr) return *path == binary_;
    const auto wrapper = readWholeFile(destdir_ + *path);
    const auto target = wrapper ? flatpakWrapperTarget(*wrapper) : std::nullopt;
    return *path == wrapperFor(t) && target == binary_;
  }

  int uninstall() {
    std::vector<Target> targets;
    if (!chooseTargets(targets)) return 2;
    std::size_t removed = 0;
    std::string error;
    for (const Target& t : targets) {
      const std::string file = destdir_ + manifestFile(t.folder);
      if (!fileThere(file)) continue;
      if (!namesOurBinary(t)) {
        err_ += "kept " + file + ": it names another binary\n";
        continue;
      }
      if (!removeFile(file, error)) {
        err_ += error + "\n";
        return 1;
      }
      out_ += "removed " + file + "\n";
      ++removed;
      if (t.flatpak != nullptr) {
        const std::string wrapper = destdir_ + wrapperFor(t);
        if (!removeFile(wrapper, error)) {
          err_ += error + "\n";
          return 1;
        }
        removeEmptyFolder(std::filesystem::path(wrapper).parent_path().string());
      }
    }
    // The binary goes only once no manifest of this scope still starts it.
    InstallRequest everything = request_;
    everything.browsers.clear();
    everything.flatpaks.clear();
    everything.allBrowsers = false;
    std::vector<Target> scope;
    Installer whole(everything, context_, out_, err_);
    whole.destdir_ = destdir_;
    whole.binary_ = binary_;
    whole.bindir_ = bindir_;
    whole.chooseTargets(scope);
    const bool stillUsed = std::any_of(scope.begin(), scope.end(), [&](const Target& t) {
      return fileThere(destdir_ + manifestFile(t.folder)) && whole.namesOurBinary(t);
    });
    if (!stillUsed && fileThere(destdir_ + binary_)) {
      if (!removeFile(destdir_ + binary_, error)) {
        err_ += error + "\n";
        return 1;
      }
      out_ += "removed " + destdir_ + binary_ + "\n";
      ++removed;
    }
    if (removed == 0) out_ += std::string("nothing of ") + kHostName + " found to remove for " + binary_ + "\n";
    return 0;
  }

  const InstallRequest& request_;
  const InstallContext& context_;
  std::string& out_;
  std::string& err_;
  std::string destdir_;
  std::string bindir_;
  std::string binary_;
};

}  // namespace

int runInstall(const InstallRequest& request, const InstallContext& context, std::string& out, std::string& err) {
  return Installer(request, context, out, err).run();
}

}  // namespace qf
