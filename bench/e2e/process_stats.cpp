#include "e2e/process_stats.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qf::bench {

TaskStats taskStats(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  TaskStats t{0, 0};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ns = 0, waited = 0, runs = 0;
    if (f >> ns >> waited >> runs) {
      t.cpuNs += ns;
      t.runs += runs;
    }
  }
  ::closedir(d);
  return t;
}

long vmHwmKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace qf::bench
