#include "e2e/placement.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qf::bench {

namespace {

std::string cpuListText(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return out;
}

}  // namespace

Placements::Placements(const Options& o) {
  CPU_ZERO(&pinned_.cpus);
  for (const std::string& part : splitList(o.cpus)) {
    const std::size_t dash = part.find('-');
    const int lo = parseInt("--cpu", part.substr(0, dash), 0, CPU_SETSIZE - 1);
    const int hi = dash == std::string::npos ? lo : parseInt("--cpu", part.substr(dash + 1), lo, CPU_SETSIZE - 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &pinned_.cpus);
  }
  if (CPU_COUNT(&pinned_.cpus) == 0) usage("--cpu is empty");
  pinned_.cpuText = "CPU " + cpuListText(pinned_.cpus);
  pinned_.nice = o.nice;

  // Unpinned: where this process was allowed to run when it started, and its
  // priority then.
  CPU_ZERO(&unpinned_.cpus);
  if (::sched_getaffinity(0, sizeof unpinned_.cpus, &unpinned_.cpus) != 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &unpinned_.cpus);
  }
  unpinned_.cpuText = "CPUs " + cpuListText(unpinned_.cpus);
  errno = 0;  // getpriority may rightly return -1
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) unpinned_.nice = nice;
}

void Placements::apply(const std::string& which, const std::vector<pid_t>& servers) {
  Place& p = which == "pinned" ? pinned_ : unpinned_;
  int placeError = 0;
  int niceError = 0;
  std::vector<pid_t> all = servers;
  all.push_back(0);  // this process
  for (pid_t pid : all) {
    if (::sched_setaffinity(pid, sizeof p.cpus, &p.cpus) != 0) placeError = errno;
    if (p.nice && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), *p.nice) != 0) niceError = errno;
  }
  std::string note = p.cpuText;
  if (placeError != 0) note += " (not applied: " + std::string(std::strerror(placeError)) + ")";
  if (p.nice) {
    note += ", nice " + std::to_string(*p.nice);
    if (niceError != 0) note += " (not permitted: " + std::string(std::strerror(niceError)) + ")";
  } else {
    note += ", priority left as it is";
  }
  p.note = note;
}

std::string Placements::describe(const std::string& which) const {
  const Place& p = which == "pinned" ? pinned_ : unpinned_;
  return p.note.empty() ? p.cpuText : p.note;
}

}  // namespace qf::bench
