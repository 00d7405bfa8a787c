// Finding a browser's command on PATH, on every system; what counts as a
// program there is each system's own (holdsProgram).
#include "host/install/machine_paths.h"

namespace qf {

bool MachinePaths::onPath(std::string_view commands) const {
  while (!commands.empty()) {
    const std::size_t gap = commands.find(' ');
    const std::string command(commands.substr(0, gap));
    for (const auto& folder : path) {
      if (holdsProgram(folder, command)) return true;
    }
    if (gap == std::string_view::npos) break;
    commands.remove_prefix(gap + 1);
  }
  return false;
}

}  // namespace qf
