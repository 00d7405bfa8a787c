#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/peers.h"

namespace qf::bench {

// qf-native-host with a window (QF_EXT_WINDOW), in two cases:
//
//   slow   a companion that takes --slow-ms over each reply (on every
//          connection at once), and --slow-messages messages written to the
//          host at once, as an extension that posts them on a port together:
//          the time to the last reply, against one message alone, for the
//          Python host (one at a time) and the host with each of --windows.
//   fast   the echo server of the other runs: sequential round trips and a
//          burst, with --fast-window against no window.

struct SlowResult {
  std::string placement;
  std::string peer;  // "python" or "host"
  int window = 1;    // the host's QF_EXT_WINDOW
  int rep = 0;
  double oneReplyMs = 0;   // one message alone, its round trip (the median of a few)
  double lastReplyMs = 0;  // all written at once: until the last reply (the median of a few rounds)
  long bad = 0;            // replies without their request's id, or out of order
  std::string error;
};

struct FastWindowResult {
  std::string placement;
  std::size_t size = 0;
  int window = 1;
  int rep = 0;
  double seqMed = 0, burstMps = 0;
  double cpuSeqUs = -1, cpuBurstUs = -1;  // the host process's own CPU per message
  long bad = 0;
  std::string error;
};

// The slow case for one peer; `slowPort` is the slow companion's.
SlowResult runSlowCase(const Setup& s, const std::string& peer, int window, std::uint16_t slowPort);
// The fast case for the host at one size and window, against the echo server.
FastWindowResult runFastWindowCase(const Setup& s, std::size_t size, int window);

void printSlowRun(const SlowResult& r);
void printFastWindowRun(const FastWindowResult& r);
// Medians over the repetitions, per placement, with the ratios.
void printWindowTables(const Options& o, const std::vector<SlowResult>& slow,
                       const std::vector<FastWindowResult>& fast);
std::string readmeWindowTable(const Options& o, const std::vector<SlowResult>& slow,
                              const std::vector<FastWindowResult>& fast);

}  // namespace qf::bench
