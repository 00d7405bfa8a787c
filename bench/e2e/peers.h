#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/options.h"

namespace qf::bench {

// The peers measured, by the name --peers takes:
//
//   raw     this driver talking straight to a line-echo server: the TCP hop alone
//   cat     `cat` as the host: the stdio pipes alone, no TCP
//   socat   `socat STDIO TCP:…` against a byte-echo server: the floor for any
//           process relaying stdio to TCP (no framing, no JSON)
//   python  bench/hosts/plain_host.py against the line-echo server: a plain
//           host in Python, one message at a time
//   node    bench/hosts/plain_host.js, likewise: a plain host in Node, which
//           forwards each message as it comes, so several can be on the wire
//   host    qf-native-host against the line-echo server

// What every run needs: the options, the programs found, the servers' ports.
struct Setup {
  Options opt;
  std::string self;  // this program, for the one-message client
  std::string hostBin;
  std::string socat;
  std::string python;
  std::string node;
  std::string pythonHost;  // the script
  std::string nodeHost;    // the script
  std::uint16_t linePort = 0;
  std::uint16_t bytePort = 0;
};

// The figures of one run: one peer, one size, one placement, one repetition.
struct Result {
  std::string placement;
  std::string peer;
  std::size_t size = 0;
  int rep = 0;
  double seqMed = 0, seqP99 = 0, burstMps = 0, coldMs = 0, coldExitMs = 0;
  long rssKib = 0;                        // ru_maxrss: host run for stdio peers, a one-message client for raw
  long hwmKib = 0;                        // VmHWM just before stdin closed: the peer's own peak since exec
  double cpuSeqUs = -1, cpuBurstUs = -1;  // the peer process's CPU per message
  double runsSeq = -1, runsBurst = -1;    // times its threads were put on a CPU, per message
  long bad = 0;
  double foreignPct = 0;
  std::string error;
};

// How the tables name a peer.
const char* peerLabel(const std::string& peer);

// Sequential round trips, a burst and cold starts of r.peer at r.size: fills
// `r`, or fails with a Failure. Leaves no process behind either way.
void runPeer(const Setup& s, Result& r);

// `--once PORT SIZE ID`: connect, one round trip, '1' on stdout when the reply
// carried the id. The raw peer's cold start.
int runOnce(int argc, char** argv);

}  // namespace qf::bench
