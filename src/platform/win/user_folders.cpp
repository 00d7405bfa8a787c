#include "platform/user_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/path_text.h"
#include "platform/win/wide_text.h"

namespace qf {

namespace {

std::optional<std::string> absolute(std::optional<std::string> path) {
  if (path && isAbsolutePath(*path)) return path;
  return std::nullopt;
}

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<std::string> found;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK) found = absolute(win::utf8(path));
  ::CoTaskMemFree(path);
  return found;
}

}  // namespace

std::optional<std::string> homeFolder(const ProcessEnvironment& environment) {
  if (auto home = absolute(environment.value("USERPROFILE"))) return home;
  return knownFolder(FOLDERID_Profile);
}

std::optional<std::string> userConfigFolder(const ProcessEnvironment& environment) {
  if (auto config = absolute(environment.value("APPDATA"))) return config;
  return knownFolder(FOLDERID_RoamingAppData);
}

std::string systemConfigFolder(const ProcessEnvironment& environment) {
  if (auto data = absolute(environment.value("ProgramData"))) return *data;
  return knownFolder(FOLDERID_ProgramData).value_or("C:\\ProgramData");
}

}  // namespace qf
