/*
 * Describes the machine and how busy it is, from /proc, getrusage and small shell commands.
 * loadSnapshot() reads running totals, so a load figure takes two snapshots: foreignPercent() and
 * busyPercent() divide the difference by the ticks that passed on all CPUs. The other functions
 * return short texts for the report.
 */
#include "e2e/machine.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qf::bench {

namespace {

// Converts to clock ticks, the unit of /proc/stat, so the two can be subtracted: at 100 ticks a
// second, 1.5 s becomes 150.
double ticksOf(const timeval& tv) {
  return (static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6) *
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// RUSAGE_CHILDREN covers only children already waited for, so the ones still running must be
// passed in `ours` and are read from /proc. A pid whose stat file cannot be read adds nothing.
LoadSnapshot loadSnapshot(const std::vector<pid_t>& ours) {
  LoadSnapshot s;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double v[8] = {};
  stat >> cpu;
  for (double& x : v) stat >> x;  // user nice system idle iowait irq softirq steal
  // Idle and iowait count only towards the total. The guest fields further on are not read, as
  // user and nice already contain them.
  s.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  s.total = s.busy + v[3] + v[4];
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  s.own = ticksOf(self.ru_utime) + ticksOf(self.ru_stime) + ticksOf(children.ru_utime) + ticksOf(children.ru_stime);
  for (const pid_t pid : ours) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or a ')', so fields are counted from the last
    // one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) s.own += std::strtod(field.c_str(), nullptr);
    }
  }
  return s;
}

double foreignPercent(const LoadSnapshot& a, const LoadSnapshot& b) {
  const double total = b.total - a.total;
  if (total <= 0) return 0;
  // With 1000 ticks passed, 300 of them busy and 100 our own, this gives 20. The counters are not
  // read at one instant, so a small negative result is cut to 0.
  return std::max(0.0, 100.0 * ((b.busy - a.busy) - (b.own - a.own)) / total);
}

double busyPercent(int ms) {
  const LoadSnapshot a = loadSnapshot({});
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  const LoadSnapshot b = loadSnapshot({});
  return b.total > a.total ? 100.0 * (b.busy - a.busy) / (b.total - a.total) : 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string topProcesses() {
  std::string out;
  // sed drops the heading and keeps three processes. ps works out pcpu over a process's whole
  // life, not the present moment.
  if (FILE* p = ::popen("ps -eo pcpu,comm --sort=-pcpu 2>/dev/null | sed -n 2,4p", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::istringstream in(line);
      std::string pct, comm;
      in >> pct >> comm;
      out += comm + "(" + pct + "%) ";
    }
    ::pclose(p);
  }
  return out;
}

std::string cpuModel() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

std::string kernel() {
  utsname u{};
  ::uname(&u);
  return std::string(u.sysname) + " " + u.release;
}

// The command goes through a shell, so the caller quotes paths. stderr is merged in, so if the
// command fails, its error message may be the line returned.
std::string firstLineOf(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, p) != nullptr) out = line;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "-" : out;
}

std::string socatVersion(const std::string& socat) {
  std::string out = "socat";
  if (FILE* p = ::popen(("'" + socat + "' -V 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::istringstream in(line);
      std::string w1, w2, version;
      // "socat version 1.2 on" gives "socat 1.2"; with no such line the bare name stays.
      if (in >> w1 >> w2 >> version && w1 == "socat" && w2 == "version") out = "socat " + version;
    }
    ::pclose(p);
  }
  return out;
}

// The date must stay in front: run() takes the first 10 characters as the day.
std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return b;
}

}  // namespace qf::bench
