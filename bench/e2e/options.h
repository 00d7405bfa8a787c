#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qf::bench {

// What one run of qf-host-bench measures, and how.
struct Options {
  std::vector<std::size_t> sizes{100, 4096, 65536, 524288, 1048576};
  // Messages per phase; sizes above 64 KiB get fewer (countFor).
  int seq = 5000;
  int warmup = 200;
  int burst = 5000;
  int window = 32;
  int cold = 10;
  int reps = 3;
  std::vector<std::string> peers{"raw", "cat", "socat", "python", "node", "host"};
  std::vector<std::string> placements{"pinned", "unpinned"};
  std::string hostBin;            // empty: qf-native-host next to this program
  std::string socat;              // empty: socat from PATH, when there is one
  std::string python;             // empty: Debian's /usr/bin/python3, else python3 from PATH
  std::string node;               // empty: node from PATH
  std::string scriptHosts;        // the folder of the plain script hosts
  std::string cpus = "0";         // the CPUs of the pinned runs
  std::optional<int> nice = -10;  // the nice level of the pinned runs
  int phaseSeconds = 60;
  int serverSeconds = 1800;
  std::string readmeTable;             // where to write the README's table, if anywhere
  int memoryMib = 64;                  // the memory case's frames (0: none)
  int replyMib = 15;                   // the memory case's reply lines (0: none)
  int slowMs = 20;                     // the slow companion's time over each reply (0: no slow case)
  int slowMessages = 32;               // written to the host at once in the slow case
  std::vector<int> windows{1, 8, 32};  // the host's QF_EXT_WINDOW in the slow case
  int fastWindow = 8;                  // against window 1 with the echo server (1: no such case)
};

// How many of `n` messages a phase sends at `size`: all of them up to 64 KiB,
// then no more than 256 MiB of messages (and at least 20), so that large
// sizes take about as long as small ones.
int countFor(int n, std::size_t size);

// Reads the command line; prints the usage and exits on a bad one (or --help).
Options parseOptions(int argc, char** argv);

[[noreturn]] void usage(const std::string& why);
std::vector<std::string> splitList(const std::string& s);
// A decimal number in [min, max]; anything else is a usage error naming `flag`.
int parseInt(const std::string& flag, const std::string& v, int min, int max);

}  // namespace qf::bench
