#include "e2e/peers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "e2e/child_process.h"
#include "e2e/failure.h"
#include "e2e/phases.h"
#include "e2e/wire.h"

namespace qf::bench {

namespace {

double nowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> peerCommand(const Setup& s, const std::string& peer) {
  if (peer == "cat") return {"cat"};
  if (peer == "socat") return {s.socat, "STDIO", "TCP:127.0.0.1:" + std::to_string(s.bytePort) + ",nodelay"};
  if (peer == "python") return {s.python, s.pythonHost};
  if (peer == "node") return {s.node, s.nodeHost};
  return {s.hostBin};
}

// A socket closed whichever way the run ends.
struct SocketFd {
  int fd;
  ~SocketFd() { ::close(fd); }
};

void runRaw(const Setup& s, Result& r) {
  const Options& o = s.opt;
  Reader reader;
  std::uint64_t id = 0;
  {
    const SocketFd sock{connectLoopback(s.linePort)};
    const Channel ch{sock.fd, sock.fd, Wire::lines, reader, id};
    const int seqCount = countFor(o.seq, r.size);
    const int warm = std::min(countFor(o.warmup, r.size), std::max(1, seqCount / 5));
    const SeqFigures seq = seqPhase(ch, r.size, warm, seqCount, o.phaseSeconds);
    const BurstFigures burst = burstPhase(ch, r.size, countFor(o.burst, r.size), o.window, o.phaseSeconds);
    r.seqMed = seq.medUs;
    r.seqP99 = seq.p99Us;
    r.burstMps = burst.mps;
    r.bad += seq.bad + burst.bad;
  }

  // Cold: a fresh process per message that connects, makes one round trip
  // and says how it went on its stdout.
  std::vector<double> reply, exitMs;
  for (int k = 0; k < o.cold; ++k) {
    const double t0 = nowUs();
    ChildProcess c({s.self, "--once", std::to_string(s.linePort), std::to_string(r.size), std::to_string(k)});
    c.closeInput();
    char verdict = 0;
    ssize_t n;
    {
      PhaseTimer timer(std::min(o.phaseSeconds, 10));
      do {
        n = ::read(c.output(), &verdict, 1);
      } while (n < 0 && errno == EINTR && !gTimedOut);
    }
    const double t1 = nowUs();
    if (n != 1 || verdict != '1') ++r.bad;
    const rusage ru = c.reap(5, "a one-message client did not exit");
    exitMs.push_back((nowUs() - t0) / 1000);
    reply.push_back((t1 - t0) / 1000);
    r.rssKib = std::max(r.rssKib, ru.ru_maxrss);
  }
  r.coldMs = percentile(reply, 0.5);
  r.coldExitMs = percentile(exitMs, 0.5);
}

void runStdioPeer(const Setup& s, Result& r) {
  const Options& o = s.opt;
  const std::vector<std::string> cmd = peerCommand(s, r.peer);
  Reader reader;
  std::uint64_t id = 0;
  {
    ChildProcess c(cmd);
    const Channel ch{c.input(), c.output(), Wire::frames, reader, id};
    const int seqCount = countFor(o.seq, r.size);
    const int burstCount = countFor(o.burst, r.size);
    // Warming up takes a fifth of the messages measured at most.
    const int warm = std::min(countFor(o.warmup, r.size), std::max(1, seqCount / 5));
    TaskStats c0;
    const SeqFigures seq = seqPhase(ch, r.size, warm, seqCount, o.phaseSeconds, &c0, c.pid());
    const TaskStats c1 = taskStats(c.pid());
    const BurstFigures burst = burstPhase(ch, r.size, burstCount, o.window, o.phaseSeconds);
    const TaskStats c2 = taskStats(c.pid());
    r.seqMed = seq.medUs;
    r.seqP99 = seq.p99Us;
    r.burstMps = burst.mps;
    r.bad += seq.bad + burst.bad;
    if (c0.cpuNs >= 0 && c1.cpuNs >= 0) {
      r.cpuSeqUs = (c1.cpuNs - c0.cpuNs) / 1e3 / seqCount;
      r.runsSeq = (c1.runs - c0.runs) / seqCount;
    }
    if (c1.cpuNs >= 0 && c2.cpuNs >= 0) {
      r.cpuBurstUs = (c2.cpuNs - c1.cpuNs) / 1e3 / burstCount;
      r.runsBurst = (c2.runs - c1.runs) / burstCount;
    }
    r.hwmKib = vmHwmKib(c.pid());
    c.closeInput();  // the end of input: the peer finishes and exits
    r.rssKib = c.reap(5, "did not exit within 5 s of the end of its input").ru_maxrss;
  }

  // Cold: spawn, one frame, its reply, end of input, exit; as a one-off
  // message from an extension starts a host of its own.
  std::vector<double> reply, exitMs;
  for (int k = 0; k < o.cold; ++k) {
    const std::string frame = encode(Wire::frames, r.size, static_cast<std::uint64_t>(k));
    reader.reset();
    const double t0 = nowUs();
    ChildProcess one(cmd);
    double t1;
    {
      PhaseTimer timer(std::min(o.phaseSeconds, 10));
      writeMessage(Channel{one.input(), one.output(), Wire::frames, reader, id}, frame);
      const std::string_view body = reader.takeBlocking(one.output(), Wire::frames);
      t1 = nowUs();
      if (!carriesId(body, static_cast<std::uint64_t>(k))) ++r.bad;
    }
    one.closeInput();
    one.reap(5, "cold: did not exit within 5 s of the end of its input");
    exitMs.push_back((nowUs() - t0) / 1000);
    reply.push_back((t1 - t0) / 1000);
  }
  r.coldMs = percentile(reply, 0.5);
  r.coldExitMs = percentile(exitMs, 0.5);
}

}  // namespace

const char* peerLabel(const std::string& peer) {
  if (peer == "raw") return "raw socket";
  if (peer == "cat") return "cat (pipe)";
  if (peer == "socat") return "socat";
  if (peer == "python") return "Python host";
  if (peer == "node") return "Node host (pipelines)";
  return "qf-native-host";
}

void runPeer(const Setup& s, Result& r) {
  if (r.peer == "raw") {
    runRaw(s, r);
  } else {
    runStdioPeer(s, r);
  }
}

int runOnce(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto size = static_cast<std::size_t>(std::atol(argv[3]));
  const auto id = static_cast<std::uint64_t>(std::atoll(argv[4]));
  bool ok = false;
  try {
    const SocketFd sock{connectLoopback(port)};
    writeAll(sock.fd, encode(Wire::lines, size, id));
    Reader reader;
    ok = carriesId(reader.takeBlocking(sock.fd, Wire::lines), id);
  } catch (const Failure&) {
    return 1;
  }
  return ::write(STDOUT_FILENO, ok ? "1" : "0", 1) == 1 && ok ? 0 : 1;
}

}  // namespace qf::bench
