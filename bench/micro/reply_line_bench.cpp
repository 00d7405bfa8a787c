// Taking a reply line off a connection's buffer as the bytes arrive: the
// line rules, the buffer's bookkeeping and parsing the line, on a reply of
// 100 B or 4 KiB that comes whole, one byte at a time, or in 1 KiB pieces;
// and two chunkings a hostile server can choose, whose cost must stay linear.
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
BENCHMARK(BM_TakeReplyStep)->ArgNames({"size", "chunk"})->ArgsProduct({{100, 4096}, {0, 1, 1024}});

// A hostile chunking: a line end is already buffered, and every chunk ends
// inside a multi-byte sequence, so no line can be taken until the last chunk
// completes it. Linear cost shows as a byte rate that does not fall as the
// number of chunks grows.
// Args: chunks of 64 KiB before the one that completes the sequence.
void BM_PendingAtLineEnd(benchmark::State& state) {
  constexpr std::size_t kChunk = 64 * 1024;
  const auto chunks = static_cast<std::size_t>(state.range(0));
  const std::string first = "{\"a\":1}\n\xe2";
  // Completes the euro sign left open, then leaves another one open at its end.
  const std::string middle = "\x82\xac" + std::string(kChunk - 3, 'x') + "\xe2";
  const std::string last = "\x82\xac";
  for (auto _ : state) {
    PlainReplyBuffer buffer;
    ReplyStep step = takeReplyStep(buffer, first, false, false);
    for (std::size_t i = 0; i < chunks && step.kind == ReplyStep::Kind::readMore; ++i) {
      step = takeReplyStep(buffer, middle, false, false);
    }
    if (step.kind == ReplyStep::Kind::readMore) step = takeReplyStep(buffer, last, false, false);
    if (step.kind != ReplyStep::Kind::reply) {
      state.SkipWithError("no reply taken");
      break;
    }
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (first.size() + chunks * middle.size() + last.size())));
}
BENCHMARK(BM_PendingAtLineEnd)->ArgName("chunks")->Arg(16)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);

// Many lines arriving together: one chunk holds `lines` lines that are not
// JSON objects and then the reply; at most one line is taken per completion,
// so one-byte chunks follow until the reply comes out. What is left after
// each taken line must not be looked at again in full.
// Args: lines (16 bytes each) before the reply.
void BM_ManyLinesInOneChunk(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string burst;
  for (std::size_t i = 0; i < lines; ++i) burst += "not a reply 123\n";
  burst += "{\"a\":1}\n";
  for (auto _ : state) {
    PlainReplyBuffer buffer;
    ReplyStep step = takeReplyStep(buffer, burst, false, false);
    for (std::size_t i = 0; i < lines && step.kind == ReplyStep::Kind::readMore; ++i) {
      step = takeReplyStep(buffer, " ", false, false);
    }
    if (step.kind != ReplyStep::Kind::reply) {
      state.SkipWithError("no reply taken");
      break;
    }
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (burst.size() + lines)));
}
BENCHMARK(BM_ManyLinesInOneChunk)->ArgName("lines")->Arg(1024)->Arg(4096)->Arg(16384);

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
