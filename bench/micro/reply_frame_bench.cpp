// The way back: a reply line read, looked at by the link (its "reason"), and
// encoded as the frame the browser gets.
#include <string>

#include <benchmark/benchmark.h>

#include "common/message.h"
#include "host/session/reply_frame.h"
#include "platform/json.h"
#include "relay/reply_line.h"

namespace qf {
namespace {

// Encoding alone, the reply read once.
void BM_EncodeReplyFrame(benchmark::State& state) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  const Value reply = *parseReplyLine(text);
  for (auto _ : state) {
    ReplyFrame frame = encodeReplyFrame(reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + 4)));
}
BENCHMARK(BM_EncodeReplyFrame)->ArgName("size")->Arg(100)->Arg(4096);

// As each reply goes: the line read into a reply, its "reason" looked up, the
// frame encoded. `read` is the host's reader (parseReplyLine), or readJson,
// which builds a tree of values as the host once did: for comparison.
void BM_ReadAndEncodeReplyFrame(benchmark::State& state, std::optional<Value> (*read)(std::string_view)) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<Value> reply = read(text);
    if (!reply) {
      state.SkipWithError("reply not read");
      break;
    }
    benchmark::DoNotOptimize(reply->find("reason"));
    ReplyFrame frame = encodeReplyFrame(*reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + 4)));
}
BENCHMARK_CAPTURE(BM_ReadAndEncodeReplyFrame, OnePass, parseReplyLine)
    ->ArgName("size")
    ->Arg(100)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(524288);
BENCHMARK_CAPTURE(BM_ReadAndEncodeReplyFrame, ThroughATree, readJson)
    ->ArgName("size")
    ->Arg(100)
    ->Arg(4096)
    ->Arg(65536)
    ->Arg(524288);

// A reply line above the browsers' frame limit: read, then refused unwritten.
void BM_ReplyTooLarge(benchmark::State& state) {
  const std::string text = bench::message(2 * 1024 * 1024);
  for (auto _ : state) {
    std::optional<Value> reply = parseReplyLine(text);
    ReplyFrame frame = encodeReplyFrame(*reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplyTooLarge);

}  // namespace
}  // namespace qf
