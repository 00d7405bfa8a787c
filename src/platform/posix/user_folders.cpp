#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qf {

namespace {

bool isAbsolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

std::optional<std::string> databaseHome() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    std::optional<std::string> home(found->pw_dir);
    if (!isAbsolute(home)) return std::nullopt;
    return home;
  }
}

}  // namespace

std::optional<std::string> homeFolder(const ProcessEnvironment& environment) {
  if (auto home = environment.value("HOME"); isAbsolute(home)) return home;
  return databaseHome();
}

std::string systemConfigFolder(const ProcessEnvironment&) { return "/etc"; }

std::optional<std::string> userConfigFolder(const ProcessEnvironment& environment) {
  if (auto config = environment.value("XDG_CONFIG_HOME"); isAbsolute(config)) return config;
  if (auto home = homeFolder(environment)) return *home + "/.config";
  return std::nullopt;
}

}  // namespace qf
