#pragma once

#include <sys/types.h>

namespace qf::bench {

// What the threads of a process have had of the CPU so far, summed over its
// threads: time on it, and how many times one was put on it (each wakeup
// and each hand-over between threads counts one). Negative when unknown.
struct TaskStats {
  double cpuNs = -1;
  double runs = -1;
};

TaskStats taskStats(pid_t pid);

// The process's own peak resident set since its exec, in KiB; 0 when unknown.
long vmHwmKib(pid_t pid);

}  // namespace qf::bench
