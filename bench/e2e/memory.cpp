#include "e2e/memory.h"

#include <chrono>

#include "common/echo_server.h"
#include "e2e/child_process.h"
#include "e2e/failure.h"
#include "e2e/process_stats.h"
#include "e2e/wire.h"
#include "support/message_shapes.h"
#include "support/native_frame.h"

namespace qf::bench {

namespace {

// The reply's "reason" when it has one, else "ok" when it says so.
std::string outcomeOf(std::string_view reply) {
  const std::string_view mark = R"("reason":")";
  const std::size_t at = reply.find(mark);
  if (at == std::string_view::npos) return reply.find(R"("ok":true)") != std::string_view::npos ? "ok" : "?";
  const std::size_t from = at + mark.size();
  return std::string(reply.substr(from, reply.find('"', from) - from));
}

MemoryResult runOne(const Setup& s, const std::string& way, const testing::MessageShape& shape, std::size_t bytes) {
  MemoryResult r;
  r.way = way;
  r.shape = shape.name;
  const bool message = way == "message";
  const std::string big = shape.make(bytes);
  r.bytes = big.size();
  try {
    EchoServerProcess server(EchoMode::answer, std::chrono::seconds(600), message ? R"({"ok":true})" : big);
    const ScopedEnv port("QF_EXT_PORT", std::to_string(server.port()));
    const std::string frame = testing::frame(message ? big : R"({"id":1,"type":"get"})");
    ChildProcess host({s.hostBin});
    Reader reader;
    const TaskStats before = taskStats(host.pid());
    const auto t0 = std::chrono::steady_clock::now();
    {
      PhaseTimer timer(s.opt.phaseSeconds);
      writeAll(host.input(), frame);
      r.outcome = outcomeOf(reader.takeBlocking(host.output(), Wire::frames));
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const TaskStats after = taskStats(host.pid());
    if (before.cpuNs >= 0 && after.cpuNs >= 0) r.cpuMs = (after.cpuNs - before.cpuNs) / 1e6;
    r.peakKib = vmHwmKib(host.pid());
    host.closeInput();
    host.reap(10, "did not exit within 10 s of the end of its input");
    server.stop();
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace

std::vector<MemoryResult> runMemoryCases(const Setup& s, std::size_t messageBytes, std::size_t replyBytes) {
  std::vector<MemoryResult> results;
  for (const testing::MessageShape& shape : testing::kMessageShapes) {
    if (messageBytes > 0) results.push_back(runOne(s, "message", shape, messageBytes));
    if (replyBytes > 0) results.push_back(runOne(s, "reply line", shape, replyBytes));
  }
  return results;
}

}  // namespace qf::bench
