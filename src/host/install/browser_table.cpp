#include "host/install/browser_table.h"

#include <algorithm>
#include <array>

namespace qf {

namespace {

constexpr auto chromium = BrowserFamily::chromium;
constexpr auto firefox = BrowserFamily::firefox;
constexpr auto config = UserRoot::chromiumConfig;
constexpr auto home = UserRoot::home;

// README.md ("Where each browser looks") says which document confirms each
// folder, and which no document does.
constexpr std::array kBrowsers = {
    // name, commands, family, user root, user folder, system folder, system (some distributions),
    // Flatpak app id, snap, managed policy folder, Windows registry key (Chrome's channels share
    // Chrome's one key there; Brave, Vivaldi and LibreWolf document none), Windows policy key
    // (Brave's is read once it has a key of hosts)
    BrowserRow{"chromium", "chromium chromium-browser", chromium, config, "chromium/NativeMessagingHosts",
               "/etc/chromium/native-messaging-hosts", "", "org.chromium.Chromium", "chromium",
               "/etc/chromium/policies/managed", "Software\\Chromium\\NativeMessagingHosts",
               "Software\\Policies\\Chromium"},
    BrowserRow{"chrome", "google-chrome google-chrome-stable", chromium, config, "google-chrome/NativeMessagingHosts",
               "/etc/opt/chrome/native-messaging-hosts", "", "com.google.Chrome", "",
               "/etc/opt/chrome/policies/managed", "Software\\Google\\Chrome\\NativeMessagingHosts",
               "Software\\Policies\\Google\\Chrome"},
    BrowserRow{"chrome-beta", "google-chrome-beta", chromium, config, "google-chrome-beta/NativeMessagingHosts",
               "/etc/opt/chrome/native-messaging-hosts", "", "", "", "/etc/opt/chrome/policies/managed",
               "Software\\Google\\Chrome\\NativeMessagingHosts", "Software\\Policies\\Google\\Chrome"},
    BrowserRow{"chrome-unstable", "google-chrome-unstable", chromium, config,
               "google-chrome-unstable/NativeMessagingHosts", "/etc/opt/chrome/native-messaging-hosts", "", "", "",
               "/etc/opt/chrome/policies/managed", "Software\\Google\\Chrome\\NativeMessagingHosts",
               "Software\\Policies\\Google\\Chrome"},
    BrowserRow{"brave", "brave-browser brave", chromium, config, "BraveSoftware/Brave-Browser/NativeMessagingHosts", "",
               "", "com.brave.Browser", "", "/etc/brave/policies/managed", "",
               "Software\\Policies\\BraveSoftware\\Brave"},
    BrowserRow{"edge", "microsoft-edge microsoft-edge-stable", chromium, config, "microsoft-edge/NativeMessagingHosts",
               "/etc/opt/edge/native-messaging-hosts", "", "com.microsoft.Edge", "", "/etc/opt/edge/policies/managed",
               "Software\\Microsoft\\Edge\\NativeMessagingHosts", "Software\\Policies\\Microsoft\\Edge"},
    BrowserRow{"vivaldi", "vivaldi vivaldi-stable", chromium, config, "vivaldi/NativeMessagingHosts", "", "",
               "com.vivaldi.Vivaldi", "", "", "", ""},
    BrowserRow{"firefox", "firefox firefox-esr", firefox, home, ".mozilla/native-messaging-hosts",
               "/usr/lib/mozilla/native-messaging-hosts", "/usr/lib64/mozilla/native-messaging-hosts",
               "org.mozilla.firefox", "firefox", "", "Software\\Mozilla\\NativeMessagingHosts", ""},
    BrowserRow{"librewolf", "librewolf", firefox, home, ".librewolf/native-messaging-hosts", "", "",
               "io.gitlab.librewolf-community", "", "", "", ""},
};

}  // namespace

std::span<const BrowserRow> browserTable() { return kBrowsers; }

std::vector<WindowsRegistration> windowsRegistrations() {
  std::vector<WindowsRegistration> keys;
  for (const BrowserRow& row : kBrowsers) {
    if (row.windowsKey.empty()) continue;
    auto same = std::find_if(keys.begin(), keys.end(), [&row](const auto& k) { return k.key == row.windowsKey; });
    if (same == keys.end()) {
      keys.push_back({row.windowsKey, {&row}});
    } else {
      same->browsers.push_back(&row);
    }
  }
  return keys;
}

bool holdsWord(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const std::size_t gap = words.find(' ');
    if (words.substr(0, gap) == word) return true;
    if (gap == std::string_view::npos) break;
    words.remove_prefix(gap + 1);
  }
  return false;
}

const BrowserRow* findBrowser(std::string_view nameOrCommand) {
  if (nameOrCommand.empty()) return nullptr;
  for (const BrowserRow& row : kBrowsers) {
    if (row.name == nameOrCommand || holdsWord(row.commands, nameOrCommand)) return &row;
  }
  return nullptr;
}

const BrowserRow* findFlatpakBrowser(std::string_view appId) {
  if (appId.empty()) return nullptr;
  for (const BrowserRow& row : kBrowsers) {
    if (row.flatpakId == appId) return &row;
  }
  return nullptr;
}

}  // namespace qf
