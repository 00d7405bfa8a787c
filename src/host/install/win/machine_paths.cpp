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

bool MachinePaths::onPath(std::string_view commands) const {
  while (!commands.empty()) {
    const std::size_t gap = commands.find(' ');
    const std::string command(commands.substr(0, gap));
    for (const auto& folder : path) {
      std::error_code ec;
      const std::string file = joinPath(folder, command + ".exe");
      if (std::filesystem::is_regular_file(std::filesystem::path(std::u8string(file.begin(), file.end())), ec)) {
        return true;
      }
    }
    if (gap == std::string_view::npos) break;
    commands.remove_prefix(gap + 1);
  }
  return false;
}

}  // namespace qf
