// The browsers' part of the install check on Windows: for each registry key
// of the table, the manifest its default value names in HKCU and HKLM, held
// to the browsers' rules, and its program asked --version.
#include "host/install/browser_check.h"

#include <algorithm>
#include <string>

#include "host/install/browser_table.h"
#include "host/install/host_manifest.h"
#include "host/install/install_files.h"
#include "host/install/win/registry.h"

namespace qf {

namespace {

std::string joined(const std::vector<std::string>& names, const char* between) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : between) + n;
  return text;
}

}  // namespace

BrowserCheck checkBrowsers(const BrowserCheckSetup& setup) {
  BrowserCheck check;
  // The browsers that share a key, in the table's order.
  std::vector<std::pair<std::string_view, std::vector<const BrowserRow*>>> keys;
  for (const BrowserRow& row : browserTable()) {
    if (row.windowsKey.empty()) continue;
    auto same = std::find_if(keys.begin(), keys.end(), [&row](const auto& k) { return k.first == row.windowsKey; });
    if (same == keys.end()) {
      keys.push_back({row.windowsKey, {&row}});
    } else {
      same->second.push_back(&row);
    }
  }
  for (const auto& [key, rows] : keys) {
    std::vector<std::string> names;
    for (const BrowserRow* row : rows) names.emplace_back(row->name);
    const std::string browsers = joined(names, ",");
    const std::string subkey = std::string(key) + "\\" + kHostName;
    bool found = false;
    for (const win::Hive hive : {win::Hive::user, win::Hive::machine}) {
      const std::optional<std::string> manifest = win::defaultValue(hive, subkey);
      if (!manifest) continue;
      found = true;
      check.anyManifest = true;
      CheckRow row{browsers, hive == win::Hive::user ? "user" : "system", *manifest, "", {}, {}};
      const auto text = readWholeFile(*manifest);
      if (!text) {
        row.problems.push_back(std::string(win::hiveName(hive)) + "\\" + subkey +
                               " names this manifest, which cannot be read");
      } else {
        const ManifestFindings findings = examineManifest(*text, rows.front()->family);
        row.problems = findings.problems;
        // A program that is there may still be another one: it must answer as the host does.
        if (row.problems.empty()) {
          const HostIdentity identity = setup.identify(findings.path);
          if (!identity.isHost) row.problems.push_back(findings.path + ": " + identity.problem);
        }
        if (row.problems.empty()) row.state = "ok: runs " + findings.path + " for " + joined(findings.allowed, ", ");
      }
      if (!row.problems.empty()) row.state = "BROKEN";
      check.problems += row.problems.size();
      check.rows.push_back(std::move(row));
    }
    if (!found) check.rows.push_back({browsers, "-", "no manifest", "not installed", {}, {}});
  }
  return check;
}

}  // namespace qf
