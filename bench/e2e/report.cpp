#include "e2e/report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace qf::bench {

namespace {

struct Summary {
  double med = 0, spreadPct = 0;
  bool any = false;
};

Summary summarize(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x <= 0; }), v.end());
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.med = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.spreadPct = s.med > 0 ? 100 * (v.back() - v.front()) / s.med : 0;
  s.any = true;
  return s;
}

// The medians of one placement, size and peer over the repetitions.
struct Agg {
  Summary seq, p99, burst, cold, rss, cpuSeq, cpuBurst, runsSeq, runsBurst;
  long bad = 0;
  int errors = 0;
};

using Key = std::tuple<std::string, std::size_t, std::string>;  // placement, size, peer

std::map<Key, Agg> aggregate(const std::vector<Result>& results) {
  struct Values {
    std::vector<double> seq, p99, burst, cold, rss, cpuSeq, cpuBurst, runsSeq, runsBurst;
    long bad = 0;
    int errors = 0;
  };
  std::map<Key, Values> values;
  for (const Result& r : results) {
    Values& v = values[{r.placement, r.size, r.peer}];
    v.bad += r.bad;
    if (!r.error.empty()) {
      ++v.errors;
      continue;
    }
    v.seq.push_back(r.seqMed);
    v.p99.push_back(r.seqP99);
    v.burst.push_back(r.burstMps);
    v.cold.push_back(r.coldMs);
    v.rss.push_back(static_cast<double>(r.rssKib) / 1024);
    v.cpuSeq.push_back(r.cpuSeqUs);
    v.cpuBurst.push_back(r.cpuBurstUs);
    v.runsSeq.push_back(r.runsSeq);
    v.runsBurst.push_back(r.runsBurst);
  }
  std::map<Key, Agg> agg;
  for (const auto& [key, v] : values) {
    agg[key] = Agg{summarize(v.seq),
                   summarize(v.p99),
                   summarize(v.burst),
                   summarize(v.cold),
                   summarize(v.rss),
                   summarize(v.cpuSeq),
                   summarize(v.cpuBurst),
                   summarize(v.runsSeq),
                   summarize(v.runsBurst),
                   v.bad,
                   v.errors};
  }
  return agg;
}

Agg find(const std::map<Key, Agg>& agg, const std::string& placement, std::size_t size, const std::string& peer) {
  const auto it = agg.find({placement, size, peer});
  return it == agg.end() ? Agg{} : it->second;
}

std::string fmt(double v, int prec) {
  if (v <= 0) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string withSpread(const Summary& s, int prec, int reps) {
  if (!s.any) return "-";
  std::string out = fmt(s.med, prec);
  if (reps > 1) out += " ±" + fmt(std::max(s.spreadPct, 0.5), 0) + "%";
  return out;
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? fmt(a / b, 2) : "-"; }

// The script host with the shorter sequential round trip, when either ran.
std::string fasterScriptHost(const std::map<Key, Agg>& agg, const std::string& placement, std::size_t size) {
  const Summary py = find(agg, placement, size, "python").seq;
  const Summary node = find(agg, placement, size, "node").seq;
  if (!py.any && !node.any) return {};
  if (!node.any) return "python";
  if (!py.any) return "node";
  return node.med < py.med ? "node" : "python";
}

const char* shortLabel(const std::string& peer) {
  if (peer == "python") return "Python";
  if (peer == "node") return "Node";
  return peerLabel(peer);
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// CPU per MiB of message is shown from this size on; below it a message's
// fixed costs are most of it.
constexpr std::size_t kPerMiBFrom = 64 * 1024;

// The peer's CPU per MiB of message, over sequential messages each of whose
// replies is as large: both ways.
double cpuMsPerMiB(const Agg& a, std::size_t size) {
  return a.cpuSeq.med > 0 ? a.cpuSeq.med / 1000 / (static_cast<double>(size) / (1 << 20)) : 0;
}

// The bound one message's peak memory is held to, in MiB.
double memoryBoundMiB(const MemoryResult& m) {
  const double mib = static_cast<double>(m.bytes) / (1 << 20);
  return (m.way == "message" ? 2.5 : 3.0) * mib + 16;
}

// The placement whose runs give the figures that do not depend on it much
// (burst, CPU, cold start, RSS): pinned when there were pinned runs.
std::string steadyPlacement(const Options& o) { return has(o.placements, "pinned") ? "pinned" : o.placements.front(); }

}  // namespace

void printRun(const Result& r) {
  std::printf(
      "run rep=%d placement=%s size=%zu peer=%s seq_med_us=%.1f seq_p99_us=%.1f burst_mps=%.0f cold_reply_ms=%.2f "
      "cold_exit_ms=%.2f rss_kib=%ld hwm_kib=%ld cpu_seq_us=%.2f cpu_burst_us=%.2f runs_seq=%.2f runs_burst=%.2f "
      "bad=%ld foreign_pct=%.0f%s%s\n",
      r.rep, r.placement.c_str(), r.size, r.peer.c_str(), r.seqMed, r.seqP99, r.burstMps, r.coldMs, r.coldExitMs,
      r.rssKib, r.hwmKib, r.cpuSeqUs, r.cpuBurstUs, r.runsSeq, r.runsBurst, r.bad, r.foreignPct,
      r.error.empty() ? "" : " error=", r.error.c_str());
  std::fflush(stdout);
}

void printTables(const Options& o, const std::vector<std::string>& peers, const std::vector<Result>& results,
                 const std::vector<std::pair<std::string, std::string>>& placementNotes) {
  const std::map<Key, Agg> agg = aggregate(results);

  for (const auto& [placement, note] : placementNotes) {
    std::printf("\n## Figures, %s (%s): median over %d repetition%s; ± is (max-min)/median\n\n", placement.c_str(),
                note.c_str(), o.reps, o.reps > 1 ? "s" : "");
    std::printf("| size B | peer | seq median µs | seq p99 µs | burst msg/s | cold ms | peak RSS MiB | bad |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::size_t size : o.sizes) {
      for (const std::string& peer : peers) {
        const Agg a = find(agg, placement, size, peer);
        std::string bad = std::to_string(a.bad);
        if (a.errors > 0) bad += " (" + std::to_string(a.errors) + " failed)";
        std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s |\n", size, peerLabel(peer),
                    withSpread(a.seq, 1, o.reps).c_str(), withSpread(a.p99, 1, o.reps).c_str(),
                    withSpread(a.burst, 0, o.reps).c_str(), withSpread(a.cold, 2, o.reps).c_str(),
                    withSpread(a.rss, 1, o.reps).c_str(), bad.c_str());
      }
    }
  }

  std::printf(
      "\n## The peer process's own share (medians): CPU time and times its threads were put on a CPU, per message\n\n");
  std::printf("| placement | size B | peer | CPU µs/msg seq | CPU µs/msg burst | runs/msg seq | runs/msg burst |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|\n");
  for (const std::string& placement : o.placements) {
    for (const std::size_t size : o.sizes) {
      for (const std::string& peer : peers) {
        if (peer == "raw") continue;
        const Agg a = find(agg, placement, size, peer);
        std::printf("| %s | %zu | %s | %s | %s | %s | %s |\n", placement.c_str(), size, peerLabel(peer),
                    fmt(a.cpuSeq.med, 1).c_str(), fmt(a.cpuBurst.med, 1).c_str(), fmt(a.runsSeq.med, 2).c_str(),
                    fmt(a.runsBurst.med, 2).c_str());
      }
    }
  }

  std::printf(
      "\n## CPU per MiB of message, both ways: the peer process's own CPU over the sequential messages, "
      "per MiB of message (each reply is as large as its message), from %zu B\n\n",
      kPerMiBFrom);
  std::printf("| placement | size B | peer | CPU ms/MiB | ×Python |\n");
  std::printf("|---|---:|---|---:|---:|\n");
  for (const std::string& placement : o.placements) {
    for (const std::size_t size : o.sizes) {
      if (size < kPerMiBFrom) continue;
      const double py = cpuMsPerMiB(find(agg, placement, size, "python"), size);
      for (const std::string& peer : peers) {
        if (peer == "raw") continue;
        const double v = cpuMsPerMiB(find(agg, placement, size, peer), size);
        std::printf("| %s | %zu | %s | %s | %s |\n", placement.c_str(), size, peerLabel(peer), fmt(v, 2).c_str(),
                    ratio(v, py).c_str());
      }
    }
  }

  std::printf(
      "\n## Ratios of the medians, every peer against socat and the raw socket "
      "(seq, cold, RSS: above 1 is slower or bigger; burst: below 1 is fewer msg/s)\n\n");
  std::printf(
      "| placement | size B | peer | seq ×socat | seq ×raw | burst ×socat | burst ×raw | cold ×socat | cold ×raw "
      "| RSS ×socat | RSS ×raw |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const std::string& placement : o.placements) {
    for (const std::size_t size : o.sizes) {
      const Agg raw = find(agg, placement, size, "raw");
      const Agg socat = find(agg, placement, size, "socat");
      for (const std::string& peer : peers) {
        const Agg a = find(agg, placement, size, peer);
        std::printf("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", placement.c_str(), size,
                    peerLabel(peer), ratio(a.seq.med, socat.seq.med).c_str(), ratio(a.seq.med, raw.seq.med).c_str(),
                    ratio(a.burst.med, socat.burst.med).c_str(), ratio(a.burst.med, raw.burst.med).c_str(),
                    ratio(a.cold.med, socat.cold.med).c_str(), ratio(a.cold.med, raw.cold.med).c_str(),
                    ratio(a.rss.med, socat.rss.med).c_str(), ratio(a.rss.med, raw.rss.med).c_str());
      }
    }
  }

  if (has(peers, "host")) {
    const std::string steady = steadyPlacement(o);
    std::printf(
        "\n## qf-native-host against its references: host ÷ reference, medians "
        "(below 1 is faster, less CPU or smaller; for burst, above 1 is more msg/s)\n\n");
    std::printf(
        "| size B | placement | seq ×socat | seq ×faster script host | burst ×Python | CPU/msg ×Python "
        "| cold ×raw | RSS ×socat |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::size_t size : o.sizes) {
      for (const std::string& placement : o.placements) {
        const Agg host = find(agg, placement, size, "host");
        const Agg socat = find(agg, placement, size, "socat");
        const Agg raw = find(agg, placement, size, "raw");
        const Agg py = find(agg, placement, size, "python");
        const std::string script = fasterScriptHost(agg, placement, size);
        const Agg fast = script.empty() ? Agg{} : find(agg, placement, size, script);
        std::string vsScript = ratio(host.seq.med, fast.seq.med);
        if (vsScript != "-") vsScript += " (" + std::string(shortLabel(script)) + ")";
        std::printf("| %zu | %s | %s | %s | %s | %s | %s | %s |\n", size, placement.c_str(),
                    ratio(host.seq.med, socat.seq.med).c_str(), vsScript.c_str(),
                    ratio(host.burst.med, py.burst.med).c_str(), ratio(host.cpuSeq.med, py.cpuSeq.med).c_str(),
                    ratio(host.cold.med, raw.cold.med).c_str(), ratio(host.rss.med, socat.rss.med).c_str());
      }
    }
    std::printf("\nThe %s runs' burst, CPU, cold and RSS ratios are the ones the README shows.\n", steady.c_str());
  }

  std::printf(
      "\nseq: one message at a time, write to whole reply. burst: %d in flight, every reply checked for its id in "
      "order; the Node host forwards each message as it comes (several on the wire at once), the others one at a "
      "time. CPU/msg: the peer process's own, over the sequential messages. cold: spawn to first reply frame, one "
      "process per message (raw: a fresh client process that connects). peak RSS: ru_maxrss from wait4 (raw: the "
      "one-message client); it cannot be below this driver's own RSS at fork (Linux keeps the pre-exec high-water "
      "mark), see hwm_kib in the runs for the peer's own peak since exec.\n",
      o.window);
}

std::string readmeTable(const Options& o, const std::vector<std::string>& peers, const std::vector<Result>& results,
                        const std::string& intro) {
  const std::map<Key, Agg> agg = aggregate(results);
  const std::string steady = steadyPlacement(o);
  const bool pinned = has(o.placements, "pinned");
  const bool unpinned = has(o.placements, "unpinned");
  auto cell = [](const std::string& value, const std::string& ratios) {
    if (value == "-" || ratios.empty()) return value;
    return value + " (" + ratios + ")";
  };
  auto times = [](double a, double b, const std::string& what) -> std::string {
    if (a <= 0 || b <= 0) return {};
    return fmt(a / b, 2) + "x " + what;
  };
  auto join = [](const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + ", " + b; };
  auto us = [](double v) { return v <= 0 ? std::string("-") : fmt(v, v < 100 ? 1 : 0) + " µs"; };
  auto rate = [](double v) {
    if (v <= 0) return std::string("-");
    return v >= 1000 ? fmt(v / 1000, v < 10000 ? 2 : 1) + "k msg/s" : fmt(v, 0) + " msg/s";
  };
  auto seqCell = [&](const std::string& placement, std::size_t size, const std::string& peer) {
    const Agg a = find(agg, placement, size, peer);
    if (peer != "host") return us(a.seq.med);
    const std::string script = fasterScriptHost(agg, placement, size);
    const double scriptMed = script.empty() ? 0 : find(agg, placement, size, script).seq.med;
    return cell(us(a.seq.med), join(times(a.seq.med, find(agg, placement, size, "socat").seq.med, "socat"),
                                    times(a.seq.med, scriptMed, script.empty() ? "" : shortLabel(script))));
  };

  std::string out = intro + "\n\n";
  out += "| size | peer |";
  if (pinned) out += " round trip, pinned |";
  if (unpinned) out += " round trip, unpinned |";
  out += " burst, " + std::to_string(o.window) +
         " in flight | CPU per message | CPU per MiB, both ways | cold start | peak RSS |\n|---:|---|";
  if (pinned) out += "---:|";
  if (unpinned) out += "---:|";
  out += "---:|---:|---:|---:|---:|\n";
  for (const std::size_t size : o.sizes) {
    const std::string sizeText = size % 1024 == 0 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
    for (const std::string peer : {"raw", "socat", "python", "node", "host"}) {
      if (!has(peers, peer)) continue;
      const Agg a = find(agg, steady, size, peer);
      const bool host = peer == "host";
      const Agg py = find(agg, steady, size, "python");
      std::string row = "| " + sizeText + " | " + peerLabel(peer) + " |";
      if (pinned) row += " " + seqCell("pinned", size, peer) + " |";
      if (unpinned) row += " " + seqCell("unpinned", size, peer) + " |";
      const std::string cpu = a.cpuSeq.med > 0 ? fmt(a.cpuSeq.med, 1) + " µs" : "-";
      const double perMiB = size >= kPerMiBFrom ? cpuMsPerMiB(a, size) : 0;
      const std::string cpuMiB = perMiB > 0 ? fmt(perMiB, 2) + " ms" : "-";
      const std::string cold = a.cold.med > 0 ? fmt(a.cold.med, 1) + " ms" : "-";
      const std::string rss = a.rss.med > 0 ? fmt(a.rss.med, 1) + " MiB" : "-";
      if (host) {
        row += " " + cell(rate(a.burst.med), times(a.burst.med, py.burst.med, "Python")) + " |";
        row += " " + cell(cpu, times(a.cpuSeq.med, py.cpuSeq.med, "Python")) + " |";
        row += " " + cell(cpuMiB, times(perMiB, cpuMsPerMiB(py, size), "Python")) + " |";
        row += " " + cell(cold, times(a.cold.med, find(agg, steady, size, "raw").cold.med, "raw")) + " |";
        row += " " + cell(rss, times(a.rss.med, find(agg, steady, size, "socat").rss.med, "socat")) + " |";
      } else {
        row += " " + rate(a.burst.med) + " | " + (peer == "raw" ? "-" : cpu) + " | " + (peer == "raw" ? "-" : cpuMiB) +
               " | " + cold + " | " + rss + " |";
      }
      out += row + "\n";
    }
  }
  return out;
}

void printMemory(const std::vector<MemoryResult>& results) {
  std::printf(
      "\n## One large message through qf-native-host, alone in a fresh process: peak RSS (VmHWM) "
      "against the bound (message: 2.5 x frame + 16 MiB; reply line: 3 x line + 16 MiB)\n\n");
  std::printf(
      "| way | shape | size MiB | peak RSS MiB | x size | bound MiB | within | time ms | host CPU ms | reply |\n");
  std::printf("|---|---|---:|---:|---:|---:|---|---:|---:|---|\n");
  for (const MemoryResult& m : results) {
    const double mib = static_cast<double>(m.bytes) / (1 << 20);
    const double peak = static_cast<double>(m.peakKib) / 1024;
    if (!m.error.empty()) {
      std::printf("| %s | %s | %.1f | failed: %s | | | | | | |\n", m.way.c_str(), m.shape.c_str(), mib,
                  m.error.c_str());
      continue;
    }
    std::printf("| %s | %s | %.1f | %.1f | %.2f | %.1f | %s | %.0f | %.0f | %s |\n", m.way.c_str(), m.shape.c_str(),
                mib, peak, peak / mib, memoryBoundMiB(m), peak <= memoryBoundMiB(m) ? "yes" : "NO", m.ms, m.cpuMs,
                m.outcome.c_str());
  }
  std::fflush(stdout);
}

std::string readmeMemoryTable(const std::vector<MemoryResult>& results) {
  std::string out =
      "One large message alone in a fresh host: peak RSS against the bound it keeps (a message: 2.5 x its frame "
      "+ 16 MiB; a reply line: 3 x the line + 16 MiB):\n\n"
      "| one message, alone in a fresh host | size | peak RSS | × size | bound | time | reply |\n"
      "|---|---:|---:|---:|---:|---:|---|\n";
  for (const MemoryResult& m : results) {
    if (!m.error.empty()) continue;
    const double mib = static_cast<double>(m.bytes) / (1 << 20);
    const double peak = static_cast<double>(m.peakKib) / 1024;
    out += "| " + m.way + ", " + m.shape + " | " + fmt(mib, 0) + " MiB | " + fmt(peak, 1) + " MiB | " +
           fmt(peak / mib, 2) + " | " + fmt(memoryBoundMiB(m), 0) + " MiB | " + fmt(m.ms, 0) + " ms | `" + m.outcome +
           "` |\n";
  }
  return out;
}

}  // namespace qf::bench
