#include "host/install/machine_paths.h"

#include <filesystem>

#include "platform/path_text.h"
#include "platform/user_folders.h"

namespace qf {

MachinePaths MachinePaths::forEnvironment(const ProcessEnvironment& environment) {
  MachinePaths paths;
  paths.home = homeFolder(environment).value_or("");
  paths.chromiumConfig = userConfigFolder(environment).value_or("");
  if (auto local = environment.value("LOCALAPPDATA"); local && isAbsolutePath(*local)) paths.dataHome = *local;
  if (auto path = environment.value("PATH")) paths.path = splitPathList(*path, ';');
  return paths;
}

bool MachinePaths::holdsProgram(const std::string& folder, const std::string& command) {
  std::error_code ec;
  const std::string file = joinPath(folder, command + ".exe");
  return std::filesystem::is_regular_file(std::filesystem::path(std::u8string(file.begin(), file.end())), ec);
}

}  // namespace qf
