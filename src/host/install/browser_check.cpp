#include "host/install/browser_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "host/install/browser_policy.h"
#include "host/install/check_fixes.h"
#include "host/install/flatpak_wrapper.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/manifest_locations.h"
#include "host/install/manifest_presence.h"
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

// Why a file that is there cannot be read.
std::string unreadable(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "it changed while it was read";
}

// One check's look at the browsers: what it has learned so far, so that each
// file is examined and each binary asked once.
class Examiner {
 public:
  explicit Examiner(const BrowserCheckSetup& setup) : setup_(setup), fixes_(setup.checker) {}

  const CheckFixes& fixes() const { return fixes_; }

  const ManifestPresence& presence(const std::string& file) {
    auto at = presence_.find(file);
    if (at == presence_.end()) at = presence_.emplace(file, findManifest(file)).first;
    return at->second;
  }

  // The row of a manifest that is there, or of a folder that hides it.
  CheckRow row(const ManifestLocation& location) {
    const ManifestPresence& found = presence(location.file);
    if (found.kind == ManifestPresence::Kind::blocked) return blockedRow(location, found);
    return manifestRow(location);
  }

 private:
  const HostIdentity& identity(const std::string& program) {
    auto at = identities_.find(program);
    if (at == identities_.end()) at = identities_.emplace(program, setup_.identify(program)).first;
    return at->second;
  }

  // Whether `program` is a qf-native-host; a problem on `row` when it is not,
  // and a note when it is another version than the checking one.
  void judgeProgram(const std::string& program, const std::string& fix, CheckRow& row) {
    const HostIdentity& id = identity(program);
    if (!id.isHost) {
      row.problems.push_back(withFix(program + ": " + id.problem, fix));
    } else if (!setup_.version.empty() && id.version != setup_.version) {
      row.notes.push_back(program + " is qf-native-host " + id.version + "; this check's is " + setup_.version);
    }
  }

  CheckRow blockedRow(const ManifestLocation& location, const ManifestPresence& found) {
    CheckRow row{joined(location.browsers, ","), scopeName(location.scope), location.file, "FOLDER UNREADABLE", {}, {}};
    row.problems.push_back(withFix("cannot look into the folder " + found.folder + " (" + found.reason +
                                       "): the browser cannot find a manifest there",
                                   CheckFixes::lookInto(found.folder, found.folderOwner, ::geteuid())));
    return row;
  }

  // The host a Flatpak app's manifest starts through our wrapper, held to the
  // same test as a manifest's binary; and whether the app may use the wrapper.
  void examineFlatpakRoute(const ManifestLocation& location, const std::string& wrapper, const std::string& fix,
                           CheckRow& row, std::string& host) {
    const auto text = readWholeFile(wrapper);
    const auto target = text ? flatpakWrapperTarget(*text) : std::nullopt;
    if (!target) {
      row.problems.push_back(withFix("the manifest names " + wrapper +
                                         ", not the wrapper qf-native-host --install --flatpak writes: from inside "
                                         "the sandbox, only something like it can start a host",
                                     fix));
      return;
    }
    host = *target;
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
      row.problems.push_back(withFix("the wrapper starts " + host + ", which does not exist", fix));
    } else if (!S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0) {
      row.problems.push_back(withFix("the wrapper starts " + host + ", which is not an executable file", fix));
    } else {
      judgeProgram(host, fix, row);
    }
    if (!flatpakMaySpawnOnHost(setup_.machine, location.flatpakId)) {
      row.problems.push_back(
          withFix(location.flatpakId + " may not start programs outside its sandbox, which the wrapper needs",
                  "flatpak override --user " + std::string(kFlatpakSpawnPermission) + " " + location.flatpakId));
    }
  }

  CheckRow manifestRow(const ManifestLocation& location) {
    CheckRow row{joined(location.browsers, ","), scopeName(location.scope), location.file, "", {}, {}};
    const auto text = readWholeFile(location.file);
    if (!text) {
      row.problems.push_back(
          withFix("cannot be read: " + unreadable(location.file), fixes_.reinstall(location, "", {})));
      row.state = "BROKEN";
      return row;
    }
    const ManifestFindings found = examineManifest(*text, location.family);
    const std::string fix = fixes_.reinstall(location, found.path, found.allowed);
    for (const std::string& problem : found.problems) row.problems.push_back(withFix(problem, fix));
    std::string runs = found.path;
    if (row.problems.empty()) {
      if (location.scope == ManifestScope::flatpak) {
        examineFlatpakRoute(location, found.path, fix, row, runs);
      } else {
        judgeProgram(found.path, fix, row);
      }
    }
    if (row.problems.empty()) {
      // The ids, so that a browser's "forbidden" can be matched against them.
      row.state = location.scope == ManifestScope::flatpak
                      ? "ok through flatpak-spawn: runs " + runs + " outside the sandbox for " + idList(found.allowed)
                      : "ok: runs " + runs + " for " + idList(found.allowed);
    } else {
      row.state = "BROKEN";
    }
    return row;
  }

  const BrowserCheckSetup& setup_;
  CheckFixes fixes_;
  std::map<std::string, ManifestPresence> presence_;
  std::map<std::string, HostIdentity> identities_;
};

// Which of a browser's manifests it reads, and what of the rest: the first
// it finds in its order (the user's folder, then the system's, unless a
// policy keeps it to the system's), the others hidden behind it. `rowOf` finds
// a file's row. A Flatpak app's manifest is another browser's business.
void noteWhichIsUsed(const BrowserRow& browser, const std::vector<const ManifestLocation*>& found,
                     const std::optional<std::string>& forbiddenBy, Examiner& examiner,
                     const std::function<CheckRow&(const std::string&)>& rowOf) {
  const std::string name(browser.name);
  const ManifestLocation* used = nullptr;
  std::vector<const ManifestLocation*> hidden;
  const ManifestLocation* forbidden = nullptr;
  for (const ManifestLocation* location : found) {
    if (location->scope == ManifestScope::flatpak) continue;
    if (examiner.presence(location->file).kind != ManifestPresence::Kind::there) continue;
    if (location->scope == ManifestScope::user && forbiddenBy) {
      forbidden = location;
      continue;
    }
    if (used == nullptr) {
      used = location;
    } else {
      hidden.push_back(location);
    }
  }
  if (forbidden != nullptr) {
    CheckRow& row = rowOf(forbidden->file);
    const std::string policy = "a policy (NativeMessagingUserLevelHosts false, in " + *forbiddenBy + ") keeps " + name +
                               " to the system's folders";
    if (used != nullptr) {
      row.notes.push_back(name + " does not read it: " + policy + "; it uses " + used->file);
    } else {
      row.problems.push_back(withFix(name + " does not read it: " + policy + ", where it finds no manifest",
                                     examiner.fixes().systemInstall(name, browser.family, {})));
    }
  }
  if (used == nullptr || hidden.empty()) return;
  std::vector<std::string> files;
  for (const ManifestLocation* h : hidden) {
    files.push_back(h->file);
    rowOf(h->file).notes.push_back(name + " does not use it: it finds " + used->file + " first");
  }
  rowOf(used->file).notes.push_back(name + " uses this one, found before " + joined(files, " and "));
}

}  // namespace

BrowserCheck checkBrowsers(const BrowserCheckSetup& setup) {
  BrowserCheck check;
  Examiner examiner(setup);
  check.firstInstall = examiner.fixes().firstInstall();
  const MachinePaths& paths = setup.machine;
  const std::vector<ManifestLocation> locations = manifestLocations(paths);
  std::map<std::string, std::size_t> rowIndex;  // a file's row in check.rows
  const auto rowOf = [&](const std::string& file) -> CheckRow& { return check.rows[rowIndex.at(file)]; };

  for (const BrowserRow& browser : browserTable()) {
    const std::string name(browser.name);
    bool found = false;
    bool flatpakManifest = false;
    std::vector<const ManifestLocation*> own;  // in the order the browser looks
    for (const auto& location : locations) {
      if (std::find(location.browsers.begin(), location.browsers.end(), name) == location.browsers.end()) continue;
      if (examiner.presence(location.file).kind == ManifestPresence::Kind::absent) continue;
      found = true;
      own.push_back(&location);
      flatpakManifest = flatpakManifest || location.scope == ManifestScope::flatpak;
      if (rowIndex.count(location.file) != 0) continue;
      rowIndex[location.file] = check.rows.size();
      check.rows.push_back(examiner.row(location));
    }
    check.anyManifest = check.anyManifest || found;
    noteWhichIsUsed(browser, own, userManifestsForbiddenBy(browser, paths), examiner, rowOf);

    if (flatpakInstalled(paths, browser.flatpakId) && !flatpakManifest) {
      check.rows.push_back({name,
                            "flatpak",
                            "no manifest",
                            "not installed: " + examiner.fixes().flatpakInstall(browser.flatpakId, browser.family),
                            {},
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
                              {},
                              {}});
      } else {
        const std::string fix =
            "sudo apt install " + name +
            (browser.flatpakId.empty()
                 ? std::string()
                 : ", or with its Flatpak " + examiner.fixes().flatpakInstall(browser.flatpakId, browser.family));
        check.rows.push_back(
            {name,
             "snap",
             what,
             "CANNOT START HOSTS",
             {withFix(name +
                          " as a snap cannot start native-messaging hosts: its confinement "
                          "forbids it; use " +
                          name + " from a Debian package" + (browser.flatpakId.empty() ? "" : " or its Flatpak"),
                      fix)},
             {}});
      }
    }
    if (!found) check.rows.push_back({name, "-", "no manifest", "not installed", {}, {}});
  }
  for (const CheckRow& row : check.rows) check.problems += row.problems.size();
  return check;
}

}  // namespace qf
