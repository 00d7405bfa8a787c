#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "host/install/host_manifest.h"

namespace qf {

// Where a browser's own (per-user) manifest folder is rooted.
enum class UserRoot {
  chromiumConfig,  // Chromium's rule: CHROME_CONFIG_HOME, else XDG_CONFIG_HOME, else ~/.config
  home,            // the home folder, as Firefox and the forks that keep its layout use it
};

// One browser on Linux and Windows: where it reads host manifests, and how to tell that
// it is installed. An empty text means "none". The installer, the install
// check and the package all read this one table, so a browser added later
// is one row of browser_table.cpp.
struct BrowserRow {
  std::string_view name;      // what --browser takes and --check shows
  std::string_view commands;  // space-separated; one on PATH means the browser is here (--browser takes them too)
  BrowserFamily family;       // which manifest form and which extension ids
  UserRoot userRoot;
  std::string_view userFolder;    // the per-user folder, below userRoot
  std::string_view systemFolder;  // for every user: written by --system and by the package
  std::string_view systemAlso;    // read by builds of some distributions only: checked, never written
  std::string_view flatpakId;     // its Flatpak app id
  std::string_view snap;          // its snap's name
  std::string_view policyFolder;  // its managed policies (browser_policy.h)
  // On Windows: the registry key, under HKCU (per user) or HKLM (for every
  // user), whose subkey named as the host holds the manifest's path; empty
  // where the browser documents none.
  std::string_view windowsKey;
  // On Windows: the key of its managed policies, under HKLM (for the
  // machine) and HKCU (for the user), whose NativeMessagingUserLevelHosts
  // may forbid it HKCU's hosts (browser_policy.h); empty where it has none.
  std::string_view windowsPolicyKey;
};

std::span<const BrowserRow> browserTable();

// One registry key through which browsers find the host on Windows (its
// subkey named as the host), and the browsers of the table that read it, in
// the table's order.
struct WindowsRegistration {
  std::string_view key;
  std::vector<const BrowserRow*> browsers;
};
// Every such key, each once, in the table's order.
std::vector<WindowsRegistration> windowsRegistrations();

// By its name or one of its commands; nothing for a browser the table lacks.
const BrowserRow* findBrowser(std::string_view nameOrCommand);
// By its Flatpak app id.
const BrowserRow* findFlatpakBrowser(std::string_view appId);

// Whether the space-separated `words` hold `word`.
bool holdsWord(std::string_view words, std::string_view word);

}  // namespace qf
