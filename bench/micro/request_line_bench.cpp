// Writing the request line for a message: compact JSON plus its LF.
#include <string>

#include <benchmark/benchmark.h>

#include "common/message.h"
#include "extension/request_line.h"
#include "platform/json.h"

namespace qf {
namespace {

// The message parsed once; only the line is written each time (the Safari path).
void BM_MakeRequestLine(benchmark::State& state) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  const Value message = *readJson(text);
  for (auto _ : state) {
    std::optional<std::string> line = makeRequestLine(message);
    if (!line) {
      state.SkipWithError("no request line");
      break;
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + 1)));
}
BENCHMARK(BM_MakeRequestLine)->ArgName("size")->Arg(100)->Arg(4096);

// A frame's payload `text` to its request line, as the host does it: checked and
// written in one pass, in the pieces a 64 KiB read buffer hands over.
void writeRequestLineInPieces(benchmark::State& state, const std::string& text) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    RequestLineWriter writer(text.size());
    for (std::size_t at = 0; at < text.size(); at += kPiece) writer.write(std::string_view(text).substr(at, kPiece));
    std::optional<std::string> line = writer.finish();
    if (!line) {
      state.SkipWithError("no request line");
      break;
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FramePayloadToRequestLine(benchmark::State& state) {
  writeRequestLineInPieces(state, bench::message(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_FramePayloadToRequestLine)->ArgName("size")->Arg(100)->Arg(4096)->Arg(65536)->Arg(524288);

// The same for a page's text, whose characters and escapes the pieces cut.
void BM_TextFramePayloadToRequestLine(benchmark::State& state) {
  writeRequestLineInPieces(state, bench::textMessage(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_TextFramePayloadToRequestLine)->ArgName("size")->Arg(65536)->Arg(524288);

// The same through a tree of values, as the host once did: for comparison.
void BM_FramePayloadToRequestLineThroughATree(benchmark::State& state) {
  const std::string text = bench::message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<Value> message = readJson(text);
    std::optional<std::string> line = message ? makeRequestLine(*message) : std::nullopt;
    if (!line) {
      state.SkipWithError("no request line");
      break;
    }
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FramePayloadToRequestLineThroughATree)->ArgName("size")->Arg(100)->Arg(4096)->Arg(65536)->Arg(524288);

}  // namespace
}  // namespace qf
