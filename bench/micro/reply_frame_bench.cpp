// The way back: a reply line's JSON read into a value, then encoded as the
// frame the browser gets.
#include <string>

#include <benchmark/benchmark.h>

#include "common/message.h"
#include "host/reply_frame.h"
#include "platform/json.h"

namespace qf {
namespace {

// Encoding alone, the reply parsed once.
void BM_EncodeReplyFrame(benchmark::State& state) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  const Value reply = *readJson(text);
  for (auto _ : state) {
    std::string frame = encodeReplyFrame(reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + 4)));
}
BENCHMARK(BM_EncodeReplyFrame)->ArgName("size")->Arg(100)->Arg(4096);

// Reading the reply's JSON and encoding it, as each reply goes.
void BM_ReadAndEncodeReplyFrame(benchmark::State& state) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<Value> reply = readJson(text);
    if (!reply) {
      state.SkipWithError("reply not read");
      break;
    }
    std::string frame = encodeReplyFrame(*reply);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + 4)));
}
BENCHMARK(BM_ReadAndEncodeReplyFrame)->ArgName("size")->Arg(100)->Arg(4096);

// A reply above the browsers' frame limit: written out, measured, replaced.
void BM_EncodeReplyFrameTooLarge(benchmark::State& state) {
  const Value reply = *readJson(bench::message(2 * 1024 * 1024));
  for (auto _ : state) {
    std::string frame = encodeReplyFrame(reply);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeReplyFrameTooLarge);

}  // namespace
}  // namespace qf
