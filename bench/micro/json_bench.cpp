// The JSON reader and writer on message-sized objects.
#include <string>

#include <benchmark/benchmark.h>

#include "common/message.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {
namespace {

using bench::message;

void BM_ReadJson(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readJson(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJson)->Arg(100)->Arg(4096);

void BM_AppendJson(benchmark::State& state) {
  const Value v = *readJson(message(static_cast<std::size_t>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(appendJson(v, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendJson)->Arg(100)->Arg(4096);

void BM_ValidUtf8(benchmark::State& state) {
  const std::string text = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(isValidUtf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidUtf8)->Arg(100)->Arg(65536);

}  // namespace
}  // namespace qf
