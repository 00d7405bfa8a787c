#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "e2e/peers.h"

namespace qf::bench {

// One large message through the host, alone in a fresh host process: either
// a frame of the given shape, answered by a server with a small line, or a
// small frame answered with a reply line of the given shape (which no frame
// can carry, so the host answers "reply-too-large"). The shapes are those a
// tree of values makes costly (support/message_shapes.h).
struct MemoryResult {
  std::string way;  // "message" or "reply line"
  std::string shape;
  std::size_t bytes = 0;  // the frame's payload, or the reply line
  long peakKib = 0;       // the host's VmHWM once it has answered
  double ms = 0;          // from the first byte written to the whole reply
  double cpuMs = 0;       // the host's own CPU over the same
  std::string outcome;    // the reply's "reason", or "ok"
  std::string error;
};

// Every shape both ways: frames of `messageBytes` and reply lines of
// `replyBytes` (0 leaves that way out). Forks its servers: call it while this
// process has no threads.
std::vector<MemoryResult> runMemoryCases(const Setup& s, std::size_t messageBytes, std::size_t replyBytes);

}  // namespace qf::bench
