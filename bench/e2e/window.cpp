#include "e2e/window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <tuple>

#include "e2e/child_process.h"
#include "e2e/failure.h"
#include "e2e/phases.h"
#include "e2e/process_stats.h"
#include "e2e/wire.h"

namespace qf::bench {

namespace {

// The slow case's message: small, so that the companion's time is all there is.
constexpr std::size_t kSlowSize = 100;
constexpr int kOneAlone = 5;  // messages alone, for one reply's time
constexpr int kRounds = 3;    // rounds of all at once

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<std::string> commandOf(const Setup& s, const std::string& peer) {
  if (peer == "python") return {s.python, s.pythonHost};
  return {s.hostBin};
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

SlowResult runSlowCase(const Setup& s, const std::string& peer, int window, std::uint16_t slowPort) {
  SlowResult r;
  r.peer = peer;
  r.window = window;
  const int count = s.opt.slowMessages;
  try {
    const ScopedEnv port("QF_EXT_PORT", std::to_string(slowPort));
    const ScopedEnv windowSetting("QF_EXT_WINDOW", std::to_string(window));
    ChildProcess child(commandOf(s, peer));
    Reader reader;
    std::uint64_t id = 0;
    const Channel ch{child.input(), child.output(), Wire::frames, reader, id};
    PhaseTimer timer(s.opt.phaseSeconds);
    // Alone: the first makes the connection, the rest are timed.
    std::vector<double> alone;
    for (int i = 0; i <= kOneAlone; ++i) {
      const std::uint64_t n = id++;
      const auto t0 = std::chrono::steady_clock::now();
      writeMessage(ch, encode(Wire::frames, kSlowSize, n));
      const bool ok = carriesId(reader.takeBlocking(child.output(), Wire::frames), n);
      if (i > 0) alone.push_back(msSince(t0));
      if (!ok) ++r.bad;
    }
    r.oneReplyMs = median(alone);
    std::vector<double> last;
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t base = id;
      std::string all;
      for (int i = 0; i < count; ++i) all += encode(Wire::frames, kSlowSize, id++);
      const auto t0 = std::chrono::steady_clock::now();
      writeMessage(ch, all);
      for (int i = 0; i < count; ++i) {
        if (!carriesId(reader.takeBlocking(child.output(), Wire::frames), base + static_cast<std::uint64_t>(i))) {
          ++r.bad;
        }
      }
      last.push_back(msSince(t0));
    }
    r.lastReplyMs = median(last);
    child.closeInput();
    child.reap(5, "did not exit within 5 s of the end of its input");
  } catch (const Failure& e) {
    r.error = e.what();
    std::replace(r.error.begin(), r.error.end(), ' ', '_');
  }
  return r;
}

FastWindowResult runFastWindowCase(const Setup& s, std::size_t size, int window) {
  const Options& o = s.opt;
  FastWindowResult r;
  r.size = size;
  r.window = window;
  try {
    const ScopedEnv windowSetting("QF_EXT_WINDOW", std::to_string(window));
    ChildProcess c({s.hostBin});
    Reader reader;
    std::uint64_t id = 0;
    const Channel ch{c.input(), c.output(), Wire::frames, reader, id};
    const int seqCount = countFor(o.seq, size);
    const int burstCount = countFor(o.burst, size);
    const int warm = std::min(countFor(o.warmup, size), std::max(1, seqCount / 5));
    TaskStats c0;
    const SeqFigures seq = seqPhase(ch, size, warm, seqCount, o.phaseSeconds, &c0, c.pid());
    const TaskStats c1 = taskStats(c.pid());
    const BurstFigures burst = burstPhase(ch, size, burstCount, o.window, o.phaseSeconds);
    const TaskStats c2 = taskStats(c.pid());
    r.seqMed = seq.medUs;
    r.burstMps = burst.mps;
    r.bad = seq.bad + burst.bad;
    if (c0.cpuNs >= 0 && c1.cpuNs >= 0) r.cpuSeqUs = (c1.cpuNs - c0.cpuNs) / 1e3 / seqCount;
    if (c1.cpuNs >= 0 && c2.cpuNs >= 0) r.cpuBurstUs = (c2.cpuNs - c1.cpuNs) / 1e3 / burstCount;
    c.closeInput();
    c.reap(5, "did not exit within 5 s of the end of its input");
  } catch (const Failure& e) {
    r.error = e.what();
    std::replace(r.error.begin(), r.error.end(), ' ', '_');
  }
  return r;
}

void printSlowRun(const SlowResult& r) {
  std::printf("slow rep=%d placement=%s peer=%s window=%d one_reply_ms=%.2f last_reply_ms=%.2f bad=%ld%s%s\n", r.rep,
              r.placement.c_str(), r.peer.c_str(), r.window, r.oneReplyMs, r.lastReplyMs, r.bad,
              r.error.empty() ? "" : " error=", r.error.c_str());
  std::fflush(stdout);
}

void printFastWindowRun(const FastWindowResult& r) {
  std::printf(
      "window rep=%d placement=%s size=%zu window=%d seq_med_us=%.1f burst_mps=%.0f cpu_seq_us=%.2f "
      "cpu_burst_us=%.2f bad=%ld%s%s\n",
      r.rep, r.placement.c_str(), r.size, r.window, r.seqMed, r.burstMps, r.cpuSeqUs, r.cpuBurstUs, r.bad,
      r.error.empty() ? "" : " error=", r.error.c_str());
  std::fflush(stdout);
}

namespace {

std::string fmt(double v, int prec) {
  if (v <= 0) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? fmt(a / b, 2) : "-"; }

// Medians over the repetitions that ran without failing; bad replies summed over all.
struct SlowAgg {
  double one = 0, last = 0;
  long bad = 0;
  int failed = 0;
};
using SlowKey = std::tuple<std::string, std::string, int>;  // placement, peer, window

std::map<SlowKey, SlowAgg> aggregateSlow(const std::vector<SlowResult>& results) {
  std::map<SlowKey, std::pair<std::vector<double>, std::vector<double>>> values;
  std::map<SlowKey, SlowAgg> agg;
  for (const SlowResult& r : results) {
    const SlowKey key{r.placement, r.peer, r.peer == "host" ? r.window : 1};
    agg[key].bad += r.bad;
    if (!r.error.empty()) {
      ++agg[key].failed;
      continue;
    }
    values[key].first.push_back(r.oneReplyMs);
    values[key].second.push_back(r.lastReplyMs);
  }
  for (auto& [key, v] : values) {
    agg[key].one = median(v.first);
    agg[key].last = median(v.second);
  }
  return agg;
}

struct FastAgg {
  double seq = 0, burst = 0, cpuSeq = 0, cpuBurst = 0;
  long bad = 0;
  int failed = 0;
};
using FastKey = std::tuple<std::string, std::size_t, int>;  // placement, size, window

std::map<FastKey, FastAgg> aggregateFast(const std::vector<FastWindowResult>& results) {
  struct Values {
    std::vector<double> seq, burst, cpuSeq, cpuBurst;
  };
  std::map<FastKey, Values> values;
  std::map<FastKey, FastAgg> agg;
  for (const FastWindowResult& r : results) {
    const FastKey key{r.placement, r.size, r.window};
    agg[key].bad += r.bad;
    if (!r.error.empty()) {
      ++agg[key].failed;
      continue;
    }
    values[key].seq.push_back(r.seqMed);
    values[key].burst.push_back(r.burstMps);
    values[key].cpuSeq.push_back(r.cpuSeqUs);
    values[key].cpuBurst.push_back(r.cpuBurstUs);
  }
  for (auto& [key, v] : values) {
    agg[key].seq = median(v.seq);
    agg[key].burst = median(v.burst);
    agg[key].cpuSeq = median(v.cpuSeq);
    agg[key].cpuBurst = median(v.cpuBurst);
  }
  return agg;
}

std::string peerName(const std::string& peer, int window) {
  return peer == "python" ? "Python host" : "qf-native-host, window " + std::to_string(window);
}

std::string badText(long bad, int failed) {
  std::string text = std::to_string(bad);
  if (failed > 0) text += " (" + std::to_string(failed) + " failed)";
  return text;
}

// The slow case's peers in the order the tables show them.
std::vector<std::pair<std::string, int>> slowPeers(const Options& o) {
  std::vector<std::pair<std::string, int>> peers{{"python", 1}};
  for (const int w : o.windows) peers.emplace_back("host", w);
  return peers;
}

}  // namespace

void printWindowTables(const Options& o, const std::vector<SlowResult>& slow,
                       const std::vector<FastWindowResult>& fast) {
  const auto slowAgg = aggregateSlow(slow);
  const auto fastAgg = aggregateFast(fast);
  if (!slow.empty()) {
    std::printf(
        "\n## A slow companion: %d ms a reply, %d messages written at once; medians over %d repetition%s "
        "(each the median of %d rounds)\n\n",
        o.slowMs, o.slowMessages, o.reps, o.reps > 1 ? "s" : "", kRounds);
    std::printf("| placement | peer | one reply ms | last of %d ms | × one reply | × Python | bad |\n", o.slowMessages);
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    for (const std::string& placement : o.placements) {
      const SlowAgg py = slowAgg.count({placement, "python", 1}) ? slowAgg.at({placement, "python", 1}) : SlowAgg{};
      for (const auto& [peer, window] : slowPeers(o)) {
        const auto it = slowAgg.find({placement, peer, window});
        if (it == slowAgg.end()) continue;
        const SlowAgg& a = it->second;
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", placement.c_str(), peerName(peer, window).c_str(),
                    fmt(a.one, 1).c_str(), fmt(a.last, 1).c_str(), ratio(a.last, a.one).c_str(),
                    ratio(a.last, py.last).c_str(), badText(a.bad, a.failed).c_str());
      }
    }
  }
  if (!fast.empty()) {
    std::printf(
        "\n## The echo server, qf-native-host with window %d against window 1: medians over %d repetition%s "
        "(seq: above 1 is slower; burst, %d in flight: below 1 is fewer msg/s)\n\n",
        o.fastWindow, o.reps, o.reps > 1 ? "s" : "", o.window);
    std::printf(
        "| placement | size B | seq µs, w1 | seq µs, w%d | seq ×w1 | burst msg/s, w1 | burst msg/s, w%d "
        "| burst ×w1 | CPU µs/msg burst, w1 | w%d | bad |\n",
        o.fastWindow, o.fastWindow, o.fastWindow);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string& placement : o.placements) {
      for (const std::size_t size : o.sizes) {
        const auto one = fastAgg.find({placement, size, 1});
        const auto wide = fastAgg.find({placement, size, o.fastWindow});
        if (one == fastAgg.end() || wide == fastAgg.end()) continue;
        const FastAgg& a = one->second;
        const FastAgg& b = wide->second;
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", placement.c_str(), size,
                    fmt(a.seq, 1).c_str(), fmt(b.seq, 1).c_str(), ratio(b.seq, a.seq).c_str(), fmt(a.burst, 0).c_str(),
                    fmt(b.burst, 0).c_str(), ratio(b.burst, a.burst).c_str(), fmt(a.cpuBurst, 1).c_str(),
                    fmt(b.cpuBurst, 1).c_str(), badText(a.bad + b.bad, a.failed + b.failed).c_str());
      }
    }
  }
  std::fflush(stdout);
}

std::string readmeWindowTable(const Options& o, const std::vector<SlowResult>& slow,
                              const std::vector<FastWindowResult>& fast) {
  const auto slowAgg = aggregateSlow(slow);
  const auto fastAgg = aggregateFast(fast);
  std::string out;
  if (!slow.empty()) {
    out += "A companion that takes " + std::to_string(o.slowMs) + " ms over each reply, " +
           std::to_string(o.slowMessages) + " messages posted at once: the time to the last reply\n\n";
    out += "| placement | peer | one reply | last of " + std::to_string(o.slowMessages) +
           " | × one reply | × Python |\n|---|---|---:|---:|---:|---:|\n";
    for (const std::string& placement : o.placements) {
      const SlowAgg py = slowAgg.count({placement, "python", 1}) ? slowAgg.at({placement, "python", 1}) : SlowAgg{};
      for (const auto& [peer, window] : slowPeers(o)) {
        const auto it = slowAgg.find({placement, peer, window});
        if (it == slowAgg.end() || it->second.last <= 0) continue;
        const SlowAgg& a = it->second;
        out += "| " + placement + " | " + peerName(peer, window) + " | " + fmt(a.one, 1) + " ms | " + fmt(a.last, 1) +
               " ms | " + ratio(a.last, a.one) + " | " + (peer == "python" ? "-" : ratio(a.last, py.last)) + " |\n";
      }
    }
  }
  if (!fast.empty()) {
    if (!out.empty()) out += "\n";
    out += "The echo server, window " + std::to_string(o.fastWindow) + " against window 1:\n\n";
    out += "| placement | size | round trip, w1 | w" + std::to_string(o.fastWindow) + " | × w1 | burst, " +
           std::to_string(o.window) + " in flight, w1 | w" + std::to_string(o.fastWindow) +
           " | × w1 |\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const std::string& placement : o.placements) {
      for (const std::size_t size : o.sizes) {
        const auto one = fastAgg.find({placement, size, 1});
        const auto wide = fastAgg.find({placement, size, o.fastWindow});
        if (one == fastAgg.end() || wide == fastAgg.end() || one->second.seq <= 0 || wide->second.seq <= 0) continue;
        const std::string sizeText =
            size % 1024 == 0 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
        out += "| " + placement + " | " + sizeText + " | " + fmt(one->second.seq, 1) + " µs | " +
               fmt(wide->second.seq, 1) + " µs | " + ratio(wide->second.seq, one->second.seq) + " | " +
               fmt(one->second.burst, 0) + " msg/s | " + fmt(wide->second.burst, 0) + " msg/s | " +
               ratio(wide->second.burst, one->second.burst) + " |\n";
      }
    }
  }
  return out;
}

}  // namespace qf::bench
