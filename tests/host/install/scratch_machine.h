#pragma once

#include "host/install/machine_paths.h"
#include "support/temp_folder.h"

namespace qf::testing {

// A Linux machine laid out in a scratch folder: the user's home with its
// .config and .local/share, and a root that the system's folders are below.
// PATH names no folder.
inline MachinePaths scratchMachine(const TempFolder& folder) {
  MachinePaths machine;
  machine.home = folder.at("home");
  machine.chromiumConfig = folder.at("home/.config");
  machine.dataHome = folder.at("home/.local/share");
  machine.root = folder.at("root");
  return machine;
}

}  // namespace qf::testing
