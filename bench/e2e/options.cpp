#include "e2e/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qf::bench {

namespace {

const char* const kUsage = R"(usage: qf-host-bench [options]
  --sizes LIST        message sizes in bytes, comma-separated (default 100,4096,65536,524288,1048576;
                      at least 80, at most 1 MiB)
  --seq N             sequential messages measured (default 5000; above 64 KiB, at most 256 MiB of them)
  --warmup N          sequential messages before measuring (default 200; likewise)
  --burst N           burst messages (default 5000; likewise)
  --window N          burst messages in flight (default 32)
  --cold K            cold starts (default 10; 0 skips them)
  --reps N            repetitions, interleaved (default 3)
  --peers LIST        any of raw,cat,socat,python,node,host (default all six)
  --placements LIST   pinned, unpinned or both (default pinned,unpinned), interleaved
  --host PATH         the host binary (default: qf-native-host next to this program)
  --socat PATH        socat (default: from PATH; the peer is left out without one)
  --python PATH       the Python of the Python host (default /usr/bin/python3, else from PATH)
  --node PATH         the Node of the Node host (default: from PATH)
  --script-hosts DIR  the folder of plain_host.py and plain_host.js (default: the source tree's)
  --cpu LIST          CPUs of the pinned runs (default 0)
  --nice N|none       nice level of the pinned runs (default -10, when permitted)
  --phase-seconds S   time limit of each phase (default 60)
  --server-seconds S  the echo servers end on their own after this (default 1800)
  --readme FILE       also write the README's performance table to FILE
  --memory-mib N      the memory case: one frame of N MiB of each shape through the host, alone
                      (default 64, Chromium's limit; 0 skips it)
  --reply-mib N       and one reply line of N MiB of each shape (default 15; 0 skips it)
  --slow-ms N         the slow case: a companion taking N ms over each reply (default 20; 0 skips it)
  --slow-messages N   messages written to the host at once there (default 32)
  --windows LIST      the host's QF_EXT_WINDOW values there, beside the Python host (default 1,8,32)
  --fast-window N     the host with this window against window 1, with the echo server (default 8;
                      1 skips it)
)";

const std::vector<std::string> kPeers{"raw", "cat", "socat", "python", "node", "host"};

std::vector<std::string> knownItems(const std::string& flag, const std::string& v,
                                    const std::vector<std::string>& known) {
  std::vector<std::string> items = splitList(v);
  if (items.empty()) usage(flag + " is empty");
  for (const std::string& item : items) {
    if (std::find(known.begin(), known.end(), item) == known.end()) usage(flag + ": unknown " + item);
  }
  return items;
}

}  // namespace

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "qf-host-bench: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

int parseInt(const std::string& flag, const std::string& v, int min, int max) {
  char* end = nullptr;
  errno = 0;  // strtol reports overflow only through errno
  const long n = std::strtol(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < min || n > max) {
    usage(flag + " wants a number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<int>(n);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) usage("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& s : splitList(v))
        o.sizes.push_back(static_cast<std::size_t>(parseInt(a, s, 80, 1 << 20)));
      if (o.sizes.empty()) usage("--sizes is empty");
    } else if (a == "--seq") {
      o.seq = parseInt(a, v, 1, 10'000'000);
    } else if (a == "--warmup") {
      o.warmup = parseInt(a, v, 0, 1'000'000);
    } else if (a == "--burst") {
      o.burst = parseInt(a, v, 1, 10'000'000);
    } else if (a == "--window") {
      o.window = parseInt(a, v, 1, 4096);
    } else if (a == "--cold") {
      o.cold = parseInt(a, v, 0, 10'000);
    } else if (a == "--reps") {
      o.reps = parseInt(a, v, 1, 100);
    } else if (a == "--peers") {
      o.peers = knownItems(a, v, kPeers);
    } else if (a == "--placements") {
      o.placements = knownItems(a, v, {"pinned", "unpinned"});
    } else if (a == "--host") {
      o.hostBin = v;
    } else if (a == "--socat") {
      o.socat = v;
    } else if (a == "--python") {
      o.python = v;
    } else if (a == "--node") {
      o.node = v;
    } else if (a == "--script-hosts") {
      o.scriptHosts = v;
    } else if (a == "--cpu") {
      o.cpus = v;
    } else if (a == "--nice") {
      o.nice = v == "none" ? std::nullopt : std::optional<int>(parseInt(a, v, -20, 19));
    } else if (a == "--phase-seconds") {
      o.phaseSeconds = parseInt(a, v, 1, 3600);
    } else if (a == "--server-seconds") {
      o.serverSeconds = parseInt(a, v, 10, 86400);
    } else if (a == "--readme") {
      o.readmeTable = v;
    } else if (a == "--memory-mib") {
      o.memoryMib = parseInt(a, v, 0, 64);
    } else if (a == "--reply-mib") {
      o.replyMib = parseInt(a, v, 0, 15);
    } else if (a == "--slow-ms") {
      o.slowMs = parseInt(a, v, 0, 1000);
    } else if (a == "--slow-messages") {
      o.slowMessages = parseInt(a, v, 1, 1000);
    } else if (a == "--windows") {
      o.windows.clear();
      for (const std::string& w : splitList(v)) o.windows.push_back(parseInt(a, w, 1, 64));
      if (o.windows.empty()) usage("--windows is empty");
    } else if (a == "--fast-window") {
      o.fastWindow = parseInt(a, v, 1, 64);
    } else {
      usage("unknown option " + a);
    }
  }
  return o;
}

int countFor(int n, std::size_t size) {
  constexpr std::size_t kSmall = 64 * 1024;
  constexpr std::size_t kBytesPerPhase = std::size_t{256} << 20;
  if (size <= kSmall) return n;
  return std::min(n, std::max(20, static_cast<int>(kBytesPerPhase / size)));
}

}  // namespace qf::bench
