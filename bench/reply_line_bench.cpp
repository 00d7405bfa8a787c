// Taking a reply line off a connection's buffer as the bytes arrive: the
// line rules, the buffer's bookkeeping and parsing the line, on a reply of
// 100 B or 4 KiB that comes whole, one byte at a time, or in 1 KiB pieces.
#include <algorithm>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "common/message.h"
#include "relay/reply_line.h"

namespace qf {
namespace {

// Args: reply size in bytes (the JSON object, before its LF); chunk size, 0 for the whole line at once.
void BM_TakeReplyStep(benchmark::State& state) {
  const std::string line = bench::message(static_cast<std::size_t>(state.range(0))) + "\n";
  const std::size_t chunk = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : line.size();
  // One buffer for the whole run, as a reused connection keeps one.
  PlainReplyBuffer buffer;
  for (auto _ : state) {
    ReplyStep step;
    for (std::size_t at = 0; at < line.size(); at += chunk) {
      const std::string_view piece = std::string_view(line).substr(at, std::min(chunk, line.size() - at));
      step = takeReplyStep(buffer, piece, false, false);
    }
    if (step.kind != ReplyStep::Kind::reply) {
      state.SkipWithError("no reply taken");
      break;
    }
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["steps"] = static_cast<double>((line.size() + chunk - 1) / chunk);
}
BENCHMARK(BM_TakeReplyStep)
    ->ArgNames({"size", "chunk"})
    ->ArgsProduct({{100, 4096}, {0, 1, 1024}});

// The line rules alone, without parsing: where the line ends in a whole buffer.
void BM_SplitReplyLine(benchmark::State& state) {
  const std::string line = bench::message(static_cast<std::size_t>(state.range(0))) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(splitReplyLine(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SplitReplyLine)->ArgName("size")->Arg(100)->Arg(4096);

// Parsing a taken line into a reply value, alone.
void BM_ParseReplyLine(benchmark::State& state) {
  const std::string line = bench::message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseReplyLine(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseReplyLine)->ArgName("size")->Arg(100)->Arg(4096);

}  // namespace
}  // namespace qf
