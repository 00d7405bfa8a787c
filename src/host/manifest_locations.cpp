#include "host/manifest_locations.h"

#include <pwd.h>
#include <unistd.h>

namespace qf {

namespace {

// HOME as browsers read it, falling back on the user's entry.
std::string homeFolder(const ProcessEnvironment& environment) {
  if (auto home = environment.value("HOME"); home && !home->empty()) return *home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

std::vector<ManifestLocation> manifestLocations(const ProcessEnvironment& environment) {
  const std::string home = homeFolder(environment);
  std::string config = home.empty() ? "" : home + "/.config";
  if (auto xdg = environment.value("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  const std::string mozilla = home.empty() ? "" : home + "/.mozilla";

  std::vector<ManifestLocation> locations;
  // A user folder that cannot be named (no home) is left out.
  auto add = [&](const char* browser, BrowserFamily family, bool system, const std::string& base, const char* dir) {
    if (!base.empty()) locations.push_back({browser, family, system, base + dir + "/" + kHostName + ".json"});
  };
  constexpr auto chromium = BrowserFamily::chromium;
  constexpr auto firefox = BrowserFamily::firefox;
  add("chromium", chromium, false, config, "/chromium/NativeMessagingHosts");
  add("chromium", chromium, true, "/etc", "/chromium/native-messaging-hosts");
  add("chrome", chromium, false, config, "/google-chrome/NativeMessagingHosts");
  add("chrome", chromium, true, "/etc", "/opt/chrome/native-messaging-hosts");
  add("brave", chromium, false, config, "/BraveSoftware/Brave-Browser/NativeMessagingHosts");
  add("edge", chromium, false, config, "/microsoft-edge/NativeMessagingHosts");
  add("firefox", firefox, false, mozilla, "/native-messaging-hosts");
  add("firefox", firefox, true, "/usr/lib", "/mozilla/native-messaging-hosts");
  add("firefox", firefox, true, "/usr/lib64", "/mozilla/native-messaging-hosts");
  return locations;
}

}  // namespace qf
