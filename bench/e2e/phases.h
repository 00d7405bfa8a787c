#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "e2e/process_stats.h"
#include "e2e/wire.h"

namespace qf::bench {

// One peer's end of the conversation: where messages go and replies come
// from (the same socket, or a child's two pipes), how they travel, and the
// ids, which go on counting from phase to phase.
struct Channel {
  int writeFd;
  int readFd;
  Wire wire;
  Reader& reader;
  std::uint64_t& nextId;
};

// Writes a message to the peer. A large one is written while what comes back
// meanwhile is taken into the reader, as a browser does: a peer that passes
// bytes on as they come (cat) would otherwise fill both pipes and wait for
// this driver, which waits for it.
void writeMessage(const Channel& ch, std::string_view msg);

// The q-quantile (0..1) of `v`, nearest rank; 0 when empty.
double percentile(std::vector<double> v, double q);

struct SeqFigures {
  double medUs = 0, p99Us = 0;
  long bad = 0;  // replies without their request's id
};

// `warmup` + `n` messages one at a time, each timed from its write to its
// whole reply. With `statsPid`, *statsStart gets that process's CPU figures
// as measuring begins.
SeqFigures seqPhase(const Channel& ch, std::size_t size, int warmup, int n, int seconds,
                    TaskStats* statsStart = nullptr, pid_t statsPid = -1);

struct BurstFigures {
  double mps = 0;
  long bad = 0;  // replies without their request's id, or out of order
};

// `n` messages with up to `window` in flight; replies must come in order.
// Leaves the descriptors non-blocking.
BurstFigures burstPhase(const Channel& ch, std::size_t size, int n, int window, int seconds);

}  // namespace qf::bench
