#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qf::bench {

// The machine the figures come from, and how busy others kept it: the
// machine is shared, so every report says what else was running.

// Ticks of CPU time: busy and total over the machine, and the part used by
// this driver, its reaped children and the given long-lived processes.
struct LoadSnapshot {
  double busy = 0, total = 0, own = 0;
};
LoadSnapshot loadSnapshot(const std::vector<pid_t>& ours);
// The share of all CPUs that processes not ours used between two snapshots.
double foreignPercent(const LoadSnapshot& a, const LoadSnapshot& b);
// The busy share of all CPUs over a short sample, whoever uses them.
double busyPercent(int ms);
std::string loadAverage();
// The three processes using most CPU, as "name(pct%) ".
std::string topProcesses();

std::string cpuModel();
std::string kernel();
// The first line that `command` prints (stdout and stderr), or "-".
std::string firstLineOf(const std::string& command);
// "socat 1.7.4.4", or "socat" when its version cannot be read.
std::string socatVersion(const std::string& socat);
std::string utcNow();

}  // namespace qf::bench
