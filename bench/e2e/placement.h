#pragma once

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/options.h"

namespace qf::bench {

// Where the processes of a run go. Pinned runs share the given CPUs at a
// raised priority: a wakeup across CPUs costs more than a whole round trip on
// some virtual machines, and placement and other work would otherwise decide
// the figures. Unpinned runs go wherever the scheduler puts them, at the
// priority this driver started with: what a browser's host gets.
//
// A placement is applied to this process, and so to everything it starts
// afterwards, and to the long-lived echo servers. This process must have no
// other threads: affinity is a thread's.
class Placements {
 public:
  explicit Placements(const Options& o);

  // Moves this process and `servers` to `which` ("pinned" or "unpinned").
  void apply(const std::string& which, const std::vector<pid_t>& servers);
  // What each placement turned out to be, as text, once applied.
  std::string describe(const std::string& which) const;

 private:
  struct Place {
    cpu_set_t cpus;
    std::string cpuText;
    std::optional<int> nice;  // none: leave it
    std::string note;         // what apply() found, for describe()
  };
  Place pinned_;
  Place unpinned_;
};

}  // namespace qf::bench
