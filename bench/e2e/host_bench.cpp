// qf-host-bench: end-to-end figures for the native host and the peers it is
// compared with, measured the way a browser uses a host (see peers.h for the
// peers).
//
// For each placement, message size and peer: sequential round trips (median,
// p99), a burst with a window of messages in flight (msg/s, every reply
// checked to carry its request's id, in order), the peer's own CPU per
// message, cold start (spawn to first reply frame, one process per message)
// and peak RSS (ru_maxrss from wait4). Repetitions are interleaved with the
// peer order rotated, so slow drift on a shared machine spreads over every
// peer instead of landing on one; ratios from one invocation are what to read.
//
// Every loop has a fixed count, every phase a time limit, and every process
// started is killed if it is still there at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/echo_server.h"
#include "e2e/failure.h"
#include "e2e/machine.h"
#include "e2e/memory.h"
#include "e2e/options.h"
#include "e2e/peers.h"
#include "e2e/placement.h"
#include "e2e/report.h"
#include "e2e/window.h"

namespace qf::bench {
namespace {

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Finds the programs; the peers that can run here, and why others cannot.
std::vector<std::string> findPeers(Setup& s, std::vector<std::string>& skipped) {
  Options& o = s.opt;
  if (o.hostBin.empty()) o.hostBin = s.self.substr(0, s.self.rfind('/') + 1) + "qf-native-host";
  s.hostBin = findInPath(o.hostBin);
  s.socat = findInPath(o.socat.empty() ? "socat" : o.socat);
  // Debian's own Python by default: what a manifest's `#!/usr/bin/env python3`
  // finds on a plain system, and no version manager's shim to start first.
  s.python = findInPath(!o.python.empty() ? o.python : readable("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
  s.node = findInPath(o.node.empty() ? "node" : o.node);
  const std::string scripts = o.scriptHosts.empty() ? QF_BENCH_SCRIPT_HOSTS : o.scriptHosts;
  s.pythonHost = scripts + "/plain_host.py";
  s.nodeHost = scripts + "/plain_host.js";

  std::vector<std::string> peers;
  for (const std::string& p : o.peers) {
    if (p == "socat" && s.socat.empty()) {
      skipped.push_back("socat (not installed)");
    } else if (p == "host" && s.hostBin.empty()) {
      skipped.push_back("host (" + o.hostBin + " not found)");
    } else if (p == "python" && (s.python.empty() || !readable(s.pythonHost))) {
      skipped.push_back("python (" + (s.python.empty() ? "no python3" : s.pythonHost + " not found") + ")");
    } else if (p == "node" && (s.node.empty() || !readable(s.nodeHost))) {
      skipped.push_back("node (" + (s.node.empty() ? "no node" : s.nodeHost + " not found") + ")");
    } else if (std::find(peers.begin(), peers.end(), p) == peers.end()) {
      peers.push_back(p);
    }
  }
  return peers;
}

void printHeader(const Setup& s, const std::vector<std::string>& skipped, const std::string& loadBefore,
                 double busyBefore, const std::string& top) {
  const Options& o = s.opt;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("# qf-host-bench %s\n", utcNow().c_str());
  std::printf("# machine: %s, %ld CPUs (nproc), %s\n", kernel().c_str(), cpus, cpuModel().c_str());
  std::printf("# host %s; %s; python %s (%s); node %s (%s)\n", s.hostBin.empty() ? "-" : s.hostBin.c_str(),
              s.socat.empty() ? "socat -" : socatVersion(s.socat).c_str(), s.python.empty() ? "-" : s.python.c_str(),
              s.python.empty() ? "-" : firstLineOf("'" + s.python + "' --version").c_str(),
              s.node.empty() ? "-" : s.node.c_str(),
              s.node.empty() ? "-" : firstLineOf("'" + s.node + "' --version").c_str());
  std::string sizes, placements;
  for (const std::size_t z : o.sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(z);
  for (const std::string& p : o.placements) placements += (placements.empty() ? "" : ",") + p;
  std::printf(
      "# sizes %s B; seq %d (+%d warm-up); burst %d, %d in flight (above 64 KiB: at most 256 MiB of "
      "messages a phase); cold %d; placements %s; %d repetition%s, interleaved\n",
      sizes.c_str(), o.seq, o.warmup, o.burst, o.window, o.cold, placements.c_str(), o.reps, o.reps > 1 ? "s" : "");
  std::printf("# load average before: %s; CPU busy before (1 s, all processes): %.0f%% of %ld CPUs; top: %s\n",
              loadBefore.c_str(), busyBefore, cpus, top.c_str());
  for (const std::string& skip : skipped) std::printf("# left out: %s\n", skip.c_str());
  std::fflush(stdout);
}

// The window cases of one placement and repetition, each peer's turn rotated
// by the repetition as elsewhere.
void runWindowCases(const Setup& s, const std::vector<std::string>& peers, const std::string& placement, int rep,
                    std::uint16_t slowPort, std::vector<SlowResult>& slow, std::vector<FastWindowResult>& fast) {
  const Options& o = s.opt;
  if (slowPort != 0) {
    std::vector<std::pair<std::string, int>> slowPeers;
    if (std::find(peers.begin(), peers.end(), "python") != peers.end()) slowPeers.emplace_back("python", 1);
    for (const int w : o.windows) slowPeers.emplace_back("host", w);
    for (std::size_t i = 0; i < slowPeers.size(); ++i) {
      const auto& [peer, window] = slowPeers[(i + static_cast<std::size_t>(rep) - 1) % slowPeers.size()];
      SlowResult r = runSlowCase(s, peer, window, slowPort);
      r.placement = placement;
      r.rep = rep;
      printSlowRun(r);
      slow.push_back(r);
    }
  }
  if (o.fastWindow > 1) {
    for (const std::size_t size : o.sizes) {
      const int order[2] = {1, o.fastWindow};
      for (int i = 0; i < 2; ++i) {
        FastWindowResult r = runFastWindowCase(s, size, order[(i + rep - 1) % 2]);
        r.placement = placement;
        r.rep = rep;
        printFastWindowRun(r);
        fast.push_back(r);
      }
    }
  }
}

int run(int argc, char** argv) {
  Setup s;
  s.opt = parseOptions(argc, argv);
  const Options& o = s.opt;
  s.self = selfPath();
  std::vector<std::string> skipped;
  const std::vector<std::string> peers = findPeers(s, skipped);
  if (peers.empty()) usage("no peer can run here");
  Placements placements(o);

  std::signal(SIGPIPE, SIG_IGN);
  installPhaseAlarm();
  const std::string loadBefore = loadAverage();
  const double busyBefore = busyPercent(1000);
  const std::string top = topProcesses();

  // Forked while this process has no threads; moved with every placement.
  std::optional<EchoServerProcess> lineServer, byteServer, slowServer;
  const bool hostRuns = std::find(peers.begin(), peers.end(), "host") != peers.end();
  try {
    lineServer.emplace(EchoMode::lines, std::chrono::seconds(o.serverSeconds));
    byteServer.emplace(EchoMode::bytes, std::chrono::seconds(o.serverSeconds));
    if (hostRuns && o.slowMs > 0) {
      slowServer.emplace(EchoMode::lines, std::chrono::seconds(o.serverSeconds), std::string(),
                         std::chrono::milliseconds(o.slowMs));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qf-host-bench: %s\n", e.what());
    return 2;
  }
  s.linePort = lineServer->port();
  s.bytePort = byteServer->port();
  std::vector<pid_t> servers{lineServer->pid(), byteServer->pid()};
  if (slowServer) servers.push_back(slowServer->pid());
  ::setenv("QF_EXT_HOST", "127.0.0.1", 1);
  ::setenv("QF_EXT_PORT", std::to_string(s.linePort).c_str(), 1);

  printHeader(s, skipped, loadBefore, busyBefore, top);

  std::vector<Result> results;
  std::vector<SlowResult> slow;
  std::vector<FastWindowResult> fast;
  const auto started = std::chrono::steady_clock::now();
  for (int rep = 1; rep <= o.reps; ++rep) {
    for (std::size_t pi = 0; pi < o.placements.size(); ++pi) {
      // The placements take turns leading, as the peers do.
      const std::string& placement = o.placements[(pi + static_cast<std::size_t>(rep) - 1) % o.placements.size()];
      placements.apply(placement, servers);
      for (const std::size_t size : o.sizes) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
          Result r;
          r.placement = placement;
          r.peer = peers[(i + static_cast<std::size_t>(rep) - 1) % peers.size()];
          r.size = size;
          r.rep = rep;
          const LoadSnapshot before = loadSnapshot(servers);
          try {
            runPeer(s, r);
          } catch (const Failure& e) {
            r.error = e.what();
            std::replace(r.error.begin(), r.error.end(), ' ', '_');
          }
          r.foreignPct = foreignPercent(before, loadSnapshot(servers));
          printRun(r);
          results.push_back(r);
        }
      }
      if (hostRuns) runWindowCases(s, peers, placement, rep, slowServer ? slowServer->port() : 0, slow, fast);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double foreignSum = 0, foreignMax = 0;
  for (const Result& r : results) {
    foreignSum += r.foreignPct;
    foreignMax = std::max(foreignMax, r.foreignPct);
  }
  const double foreignMean = foreignSum / static_cast<double>(results.size());
  lineServer->stop();
  byteServer->stop();
  std::printf(
      "# load average after: %s; %.0f s of runs; CPU used by others during the runs: mean %.0f%%, max %.0f%% "
      "of all CPUs\n",
      loadAverage().c_str(), wall, foreignMean, foreignMax);

  std::vector<std::pair<std::string, std::string>> notes;
  for (const std::string& p : o.placements) notes.emplace_back(p, placements.describe(p));
  printTables(o, peers, results, notes);
  printWindowTables(o, slow, fast);

  // One large message at a time, in a host of its own, wherever the scheduler puts it.
  std::vector<MemoryResult> memory;
  if (std::find(peers.begin(), peers.end(), "host") != peers.end() && (o.memoryMib > 0 || o.replyMib > 0)) {
    placements.apply("unpinned", {});
    memory = runMemoryCases(s, std::size_t(o.memoryMib) << 20, std::size_t(o.replyMib) << 20);
    printMemory(memory);
  }

  if (!o.readmeTable.empty()) {
    char intro[512];
    std::snprintf(intro, sizeof intro,
                  "Latest run (%s, %s, %ld CPUs %s; other work used %.0f%% of the CPUs on average meanwhile):",
                  utcNow().substr(0, 10).c_str(), kernel().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(),
                  foreignMean);
    std::ofstream f(o.readmeTable);
    f << readmeTable(o, peers, results, intro);
    if (!memory.empty()) f << "\n" << readmeMemoryTable(memory);
    const std::string windowTable = readmeWindowTable(o, slow, fast);
    if (!windowTable.empty()) f << "\n" << windowTable;
    if (!f) std::fprintf(stderr, "qf-host-bench: cannot write %s\n", o.readmeTable.c_str());
  }

  long bad = 0;
  bool failed = false;
  for (const Result& r : results) {
    bad += r.bad;
    failed = failed || !r.error.empty();
  }
  for (const MemoryResult& m : memory) failed = failed || !m.error.empty();
  for (const SlowResult& r : slow) {
    bad += r.bad;
    failed = failed || !r.error.empty();
  }
  for (const FastWindowResult& r : fast) {
    bad += r.bad;
    failed = failed || !r.error.empty();
  }
  return bad > 0 || failed ? 1 : 0;
}

}  // namespace
}  // namespace qf::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--once") return qf::bench::runOnce(argc, argv);
  return qf::bench::run(argc, argv);
}
