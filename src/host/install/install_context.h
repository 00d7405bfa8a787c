#pragma once

#include <string>

#include "host/install/machine_paths.h"

namespace qf {

// What install and uninstall work with besides the request.
struct InstallContext {
  MachinePaths paths;         // the user's folders (home, config), and PATH for finding browsers
  std::string selfBinary;     // the file installed as the host: this program
  std::string workingFolder;  // what relative --prefix, --bindir and --destdir are read against
  bool privileged = false;    // may write the system's folders
  // What uninstall leaves, to say so: the user's settings file (empty when no
  // home is known) and the log's file, QF_EXT_LOG when it names one.
  std::string userSettingsFile;
  std::string logFile;
};

}  // namespace qf
