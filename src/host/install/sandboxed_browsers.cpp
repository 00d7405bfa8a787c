#include "host/install/sandboxed_browsers.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace qf {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// What one keyfile (an app's metadata or an override) says about the bus name
// org.freedesktop.Flatpak: granted, refused, or nothing.
std::optional<bool> flatpakBusPolicy(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<bool> said;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      inSection = text == "[Session Bus Policy]";
      continue;
    }
    const auto eq = text.find('=');
    if (!inSection || eq == std::string::npos || trimmed(text.substr(0, eq)) != "org.freedesktop.Flatpak") continue;
    const std::string level = trimmed(text.substr(eq + 1));
    said = level == "talk" || level == "own";
  }
  return said;
}

}  // namespace

bool snapInstalled(const MachinePaths& paths, std::string_view snap) {
  return !snap.empty() && isFolder(paths.system("/snap/" + std::string(snap)));
}

bool flatpakInstalled(const MachinePaths& paths, std::string_view appId) {
  if (appId.empty()) return false;
  const std::string app = "/app/" + std::string(appId) + "/current/active/metadata";
  return (!paths.dataHome.empty() && exists(paths.dataHome + "/flatpak" + app)) ||
         exists(paths.system("/var/lib/flatpak") + app);
}

bool flatpakMaySpawnOnHost(const MachinePaths& paths, std::string_view appId) {
  const std::string id(appId);
  const std::string system = paths.system("/var/lib/flatpak");
  const std::string user = paths.dataHome.empty() ? "" : paths.dataHome + "/flatpak";
  // A user's installation is the one `flatpak run` prefers.
  std::string metadata = user + "/app/" + id + "/current/active/metadata";
  if (user.empty() || !exists(metadata)) metadata = system + "/app/" + id + "/current/active/metadata";

  bool granted = false;
  const std::string layers[] = {metadata, system + "/overrides/global", system + "/overrides/" + id,
                                user.empty() ? "" : user + "/overrides/global",
                                user.empty() ? "" : user + "/overrides/" + id};
  for (const auto& file : layers) {
    if (file.empty()) continue;
    if (const auto said = flatpakBusPolicy(file)) granted = *said;
  }
  return granted;
}

}  // namespace qf
