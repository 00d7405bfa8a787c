// The browsers' part of the install check on Windows: for each registry key
// of the table, the manifest its default value names in HKCU and HKLM, held
// to the browsers' rules, and its program asked --version; which of the two
// each browser uses (HKCU's first, unless a policy keeps it to HKLM's); and
// every problem with its fix, the .msi's repair where the .msi installed
// the host.
#include "host/install/browser_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "host/install/browser_policy.h"
#include "host/install/browser_table.h"
#include "host/install/check_fixes.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/win/registry.h"

namespace qf {

namespace {

// Where the .msi records its install (the component's key); --install's
// own installs write nothing there.
constexpr const char* kMsiRecordKey = "Software\\qf-native-host";

std::string joined(const std::vector<std::string>& names, const char* between) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : between) + n;
  return text;
}

std::optional<MsiInstall> msiInstall() {
  auto folder = win::textValue(win::Hive::user, kMsiRecordKey, "InstallFolder");
  auto product = win::textValue(win::Hive::user, kMsiRecordKey, "ProductCode");
  if (!folder || !product || folder->empty() || product->empty()) return std::nullopt;
  return MsiInstall{std::move(*folder), std::move(*product)};
}

// One registration found: a hive's key and the manifest it names.
struct Registration {
  win::Hive hive;
  std::string manifest;
  std::vector<std::string> ids;  // those the manifest allows, for a fix
  std::size_t row;               // its row in the check
};

// The row of one registration.
CheckRow registrationRow(const WindowsRegistration& registration, win::Hive hive, const std::string& manifest,
                         const BrowserCheckSetup& setup, const CheckFixes& fixes, std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const BrowserRow* row : registration.browsers) names.emplace_back(row->name);
  const BrowserFamily family = registration.browsers.front()->family;
  const std::string key = std::string(win::hiveName(hive)) + "\\" + std::string(registration.key) + "\\" + kHostName;
  const ManifestLocation location{names, family, hive == win::Hive::user ? ManifestScope::user : ManifestScope::system,
                                  manifest, ""};
  CheckRow row{joined(names, ","), hive == win::Hive::user ? "user" : "system", manifest, "", {}, {}};
  const auto text = readWholeFile(manifest);
  if (!text) {
    row.problems.push_back(
        withFix(key + " names this manifest, which cannot be read", fixes.reinstall(location, "", {})));
    row.state = "BROKEN";
    return row;
  }
  const ManifestFindings findings = examineManifest(*text, family);
  ids = findings.allowed;
  const std::string fix = fixes.reinstall(location, findings.path, findings.allowed);
  for (const std::string& problem : findings.problems) row.problems.push_back(withFix(problem, fix));
  // A program that is there may still be another one: it must answer as the host does.
  if (row.problems.empty()) {
    const HostIdentity identity = setup.identify(findings.path);
    if (!identity.isHost) {
      row.problems.push_back(withFix(findings.path + ": " + identity.problem, fix));
    } else if (!setup.version.empty() && identity.version != setup.version) {
      row.notes.push_back(findings.path + " is qf-native-host " + identity.version + "; this check's is " +
                          setup.version);
    }
  }
  row.state = row.problems.empty() ? "ok: runs " + findings.path + " for " + joined(findings.allowed, ", ") : "BROKEN";
  return row;
}

// Which of a key's registrations `names` (browsers under the same policy,
// `forbiddenBy`) read: HKCU's, then HKLM's, unless the policy keeps them to
// HKLM's.
void noteWhichIsUsed(const std::vector<std::string>& names, BrowserFamily family,
                     const std::optional<std::string>& forbiddenBy, const std::optional<Registration>& user,
                     const std::optional<Registration>& machine, const CheckFixes& fixes, std::vector<CheckRow>& rows) {
  const std::string who = joined(names, ", ");
  if (user && forbiddenBy) {
    const std::string policy = who + ": not read, since a policy (NativeMessagingUserLevelHosts 0, in " + *forbiddenBy +
                               ") allows only HKLM's registration";
    CheckRow& row = rows[user->row];
    if (machine) {
      row.notes.push_back(policy + ", " + machine->manifest);
    } else {
      row.problems.push_back(
          withFix(policy + ", and HKLM has none", fixes.systemInstall(names.front(), family, user->ids)));
    }
    return;
  }
  if (!user || !machine) return;
  rows[user->row].notes.push_back(who + ": this one is read, before HKLM's " + machine->manifest);
  rows[machine->row].notes.push_back(who + ": not read, since HKCU's " + user->manifest + " comes first");
}

}  // namespace

BrowserCheck checkBrowsers(const BrowserCheckSetup& setup) {
  BrowserCheck check;
  const CheckFixes fixes(setup.checker, HostSystem::windows, msiInstall());
  check.firstInstall = fixes.firstInstall();
  for (const WindowsRegistration& registration : windowsRegistrations()) {
    const std::string subkey = std::string(registration.key) + "\\" + kHostName;
    std::optional<Registration> found[2];
    for (const win::Hive hive : {win::Hive::user, win::Hive::machine}) {
      const std::optional<std::string> manifest = win::defaultValue(hive, subkey);
      if (!manifest) continue;
      check.anyManifest = true;
      Registration& r = found[hive == win::Hive::user ? 0 : 1].emplace(Registration{hive, *manifest, {}, 0});
      r.row = check.rows.size();
      check.rows.push_back(registrationRow(registration, hive, *manifest, setup, fixes, r.ids));
    }
    if (!found[0] && !found[1]) {
      std::vector<std::string> names;
      for (const BrowserRow* row : registration.browsers) names.emplace_back(row->name);
      check.rows.push_back({joined(names, ","), "-", "no manifest", "not installed", {}, {}});
      continue;
    }
    // The key's browsers, grouped by the policy each is under.
    std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> byPolicy;
    for (const BrowserRow* browser : registration.browsers) {
      const auto forbiddenBy = userManifestsForbiddenBy(*browser, setup.machine);
      auto same = std::find_if(byPolicy.begin(), byPolicy.end(), [&](const auto& p) { return p.first == forbiddenBy; });
      if (same == byPolicy.end()) same = byPolicy.insert(byPolicy.end(), {forbiddenBy, {}});
      same->second.emplace_back(browser->name);
    }
    for (const auto& [forbiddenBy, names] : byPolicy) {
      noteWhichIsUsed(names, registration.browsers.front()->family, forbiddenBy, found[0], found[1], fixes, check.rows);
    }
  }
  for (const CheckRow& row : check.rows) check.problems += row.problems.size();
  return check;
}

}  // namespace qf
