#include "platform/process_settings.h"

#include "platform/path_text.h"
#include "platform/user_folders.h"

namespace qf {

std::vector<std::string> settingsFilePaths(const ProcessEnvironment& environment) {
  std::vector<std::string> paths;
  if (const auto config = userConfigFolder(environment)) {
    paths.push_back(joinPath(joinPath(*config, kSettingsFolderName), kSettingsFileName));
  }
  paths.push_back(joinPath(joinPath(systemConfigFolder(environment), kSettingsFolderName), kSettingsFileName));
  return paths;
}

Settings loadSettings(const ProcessEnvironment& environment) {
  return Settings::load(environment, settingsFilePaths(environment));
}

const Settings& processSettings() {
  // Never destroyed: the relay link, which lives to the process's end, reads it.
  static const Settings* const settings = new Settings(loadSettings(ProcessEnvironment::current()));
  return *settings;
}

}  // namespace qf
