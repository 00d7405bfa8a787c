#include "host/install/machine_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include "platform/path_text.h"

namespace qf {

namespace {

bool isAbsolute(const std::optional<std::string>& value) { return value && !value->empty() && value->front() == '/'; }

}  // namespace

MachinePaths MachinePaths::forEnvironment(const ProcessEnvironment& environment) {
  MachinePaths paths;
  if (auto home = environment.value("HOME"); home && !home->empty()) {
    paths.home = *home;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    paths.home = entry->pw_dir;
  }
  const bool known = !paths.home.empty();
  // Chromium's own order; a relative value is left aside rather than read
  // against whatever folder the check happens to run in.
  if (auto chrome = environment.value("CHROME_CONFIG_HOME"); isAbsolute(chrome)) {
    paths.chromiumConfig = *chrome;
  } else if (auto xdg = environment.value("XDG_CONFIG_HOME"); isAbsolute(xdg)) {
    paths.chromiumConfig = *xdg;
  } else if (known) {
    paths.chromiumConfig = paths.home + "/.config";
  }
  if (auto data = environment.value("XDG_DATA_HOME"); isAbsolute(data)) {
    paths.dataHome = *data;
  } else if (known) {
    paths.dataHome = paths.home + "/.local/share";
  }
  if (auto path = environment.value("PATH")) paths.path = splitPathList(*path, ':');
  return paths;
}

bool MachinePaths::holdsProgram(const std::string& folder, const std::string& command) {
  const std::string file = folder + "/" + command;
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace qf
