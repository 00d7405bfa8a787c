// The request line writers. Three uses of each input:
//
// 1. The input as JSON text: when readJson makes an object of it, makeRequestLine
//    must give a well-formed line that reads back to an equal value; for any
//    other value it must give nothing.
// 1b. The same text as a frame's payload, the host's road: RequestLineWriter
//    fed the text whole, a byte at a time, and in pieces of 1 + (length mod
//    13) bytes, with no tree of values, must give exactly the line of the road
//    through a tree (readJson, then makeRequestLine), byte for byte, and
//    nothing exactly where that gives nothing.
// 1c. The same text stretched and cut where the input's last bytes say: one
//    run of 1-4 bytes of it repeated up to 40000 times (a long string of one
//    character, past the parser's 4 KiB buffer and a 64 KiB read), then fed
//    in up to eight pieces whose ends the input chooses, inside a character
//    or an escape included: the same line as the stretched text through a
//    tree, and none where that has none.
// 2. The input as a recipe for a value built directly (FuzzedDataProvider), so
//    that values JSON cannot hold come in too: strings and keys that are not
//    UTF-8, NaN and infinities, keys that are not strings, foreign objects.
//    A line must come exactly when the value is a dictionary that JSON can
//    hold, with the same checks.
//
// A well-formed line: exactly one LF, as its last byte; no CR and no other raw
// control byte; valid UTF-8; compact (no white space outside strings); and
// readJson of it without the LF gives back exactly the value written: the
// same kinds, doubles bit for bit, the same keys in the same order.
//
// The JSON reader reads a number beyond the range of a double (1e400) as an
// infinity, which JSON cannot hold, so an object holding one gets no line.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dump_bytes.h"
#include "extension/request_line.h"
#include "model_utf8.h"
#include "platform/json.h"
#include "platform/value.h"

namespace {

// The host's road for a frame's payload, in pieces of `piece` bytes.
std::optional<std::string> lineWrittenAsRead(std::string_view text, std::size_t piece) {
  qf::RequestLineWriter writer(text.size());
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!writer.write(text.substr(at, piece))) break;
  }
  return writer.finish();
}

// The host's road for a frame's payload, cut before each of `cuts` (ascending).
std::optional<std::string> lineWrittenInPieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  qf::RequestLineWriter writer(text.size());
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    writer.write(text.substr(at, cut - at));
    at = cut;
  }
  writer.write(text.substr(at));
  return writer.finish();
}

// The text with the `length` bytes at `at` repeated `times` times.
std::string stretched(std::string_view text, std::size_t at, std::size_t length, std::size_t times) {
  std::string s(text.substr(0, at));
  for (std::size_t i = 0; i < times; ++i) s.append(text.substr(at, length));
  s.append(text.substr(at));
  return s;
}

using qf::Value;
using qf_fuzz::dump;
using qf_fuzz::modelValidUtf8;

[[noreturn]] void fail(const char* source, const char* what, std::string_view line) {
  std::fprintf(stderr, "request line (%s): %s\n", source, what);
  dump("line", line);
  std::abort();
}

// White space between tokens, found by walking over strings.
bool compact(std::string_view json) {
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') ++i;  // the escaped byte cannot end the string
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return !inString;
}

bool isInteger(Value::Kind k) { return k == Value::Kind::integer || k == Value::Kind::unsignedInteger; }

// Written and read back, side by side. An integer may come back as either
// integer kind (the reader picks by range); a double must come back a double
// with the same bits, so that a lost sign of zero shows too.
bool identical(const Value& written, const Value& back, std::string& why) {
  const Value::Kind kind = written.kind();
  if (isInteger(kind)) {
    if (!(written == back)) return why = "an integer changed", false;
    return true;
  }
  if (kind != back.kind()) return why = "a value changed its kind", false;
  switch (kind) {
    case Value::Kind::number: {
      const double w = *written.asNumber(), b = *back.asNumber();
      if (std::memcmp(&w, &b, sizeof w) != 0) {
        char text[80];
        std::snprintf(text, sizeof text, "the number %.17g came back as %.17g", w, b);
        return why = text, false;
      }
      return true;
    }
    case Value::Kind::array:
      if (written.size() != back.size()) return why = "an array changed its length", false;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (!identical(written.item(i), back.item(i), why)) return false;
      }
      return true;
    case Value::Kind::dictionary: {
      const std::vector<Value::Entry> w = written.entries(), r = back.entries();
      if (w.size() != r.size()) return why = "a dictionary changed its size", false;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (!(w[i].first == r[i].first)) return why = "keys changed or moved", false;
        if (!identical(w[i].second, r[i].second, why)) return false;
      }
      return true;
    }
    default:
      if (!(written == back)) return why = "a value changed", false;
      return true;
  }
}

bool allFinite(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::number: return std::isfinite(*v.asNumber());
    case Value::Kind::array:
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!allFinite(v.item(i))) return false;
      }
      return true;
    case Value::Kind::dictionary:
      for (const Value::Entry& e : v.entries()) {
        if (!allFinite(e.second)) return false;
      }
      return true;
    default: return true;
  }
}

void checkLine(const char* source, const Value& message, const std::string& line) {
  if (line.empty() || line.back() != '\n') fail(source, "the line does not end with LF", line);
  const std::string_view body(line.data(), line.size() - 1);
  for (const char ch : body) {
    const unsigned c = static_cast<unsigned char>(ch);
    if (c == '\n') fail(source, "a raw LF inside the line", line);
    if (c == '\r') fail(source, "a CR in the line", line);
    if (c < 0x20) fail(source, "a raw control byte in the line", line);
  }
  if (!modelValidUtf8(body)) fail(source, "the line is not valid UTF-8", line);
  if (!compact(body)) fail(source, "white space between tokens", line);
  const std::optional<Value> back = qf::readJson(body);
  if (!back) fail(source, "the line does not read back as JSON", line);
  if (back->kind() != Value::Kind::dictionary)
    fail(source, "the line reads back as something other than an object", line);
  std::string why;
  if (!identical(message, *back, why)) {
    std::fprintf(stderr, "  %s\n", why.c_str());
    fail(source, "the line reads back to a different value", line);
  }
}

// ---- values built from the input ----

class Opaque final : public qf::ForeignObject {};

struct Built {
  Value value;
  bool writable = true;  // JSON can hold it
};

constexpr int kMaxBuildDepth = 24;

Built build(FuzzedDataProvider& in, int depth);

Built buildString(FuzzedDataProvider& in) {
  const std::string bytes = in.ConsumeRandomLengthString(64);
  return {Value::string(bytes), modelValidUtf8(bytes)};
}

Built build(FuzzedDataProvider& in, int depth) {
  const unsigned op = in.ConsumeIntegral<std::uint8_t>() % 11;
  const bool leafOnly = depth >= kMaxBuildDepth || in.remaining_bytes() == 0;
  switch (leafOnly && op >= 6 ? op % 6 : op) {
    case 0: return {Value(), true};
    case 1: return {Value::boolean(in.ConsumeBool()), true};
    case 2: return {Value::integer(in.ConsumeIntegral<std::int64_t>()), true};
    case 3: return {Value::unsignedInteger(in.ConsumeIntegral<std::uint64_t>()), true};
    case 4: {
      // Any bit pattern: NaN, infinities, subnormals and negative zero too.
      const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return {Value::number(d), std::isfinite(d)};
    }
    case 5: return buildString(in);
    case 6:
    case 7: {
      std::vector<Value> items;
      bool writable = true;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        Built item = build(in, depth + 1);
        writable = writable && item.writable;
        items.push_back(std::move(item.value));
      }
      return {Value::array(std::move(items)), writable};
    }
    case 8:
    case 9: {
      // String keys, or now and then a key of another kind.
      // Each string key once, as in any dictionary the runtime hands over.
      std::vector<Value::Entry> entries;
      std::set<std::string> keys;
      bool writable = true;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        Built key = in.ConsumeIntegralInRange(0, 7) == 0 ? build(in, kMaxBuildDepth) : buildString(in);
        Built item = build(in, depth + 1);
        if (key.value.kind() == Value::Kind::string && !keys.insert(std::string(*key.value.asString())).second)
          continue;
        writable = writable && key.value.kind() == Value::Kind::string && key.writable && item.writable;
        entries.emplace_back(std::move(key.value), std::move(item.value));
      }
      return {Value::dictionary(std::move(entries)), writable};
    }
    default: return {Value::object(std::make_shared<Opaque>()), false};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  {
    const std::optional<Value> tree = qf::readJson(text);
    const std::optional<std::string> old = tree ? qf::makeRequestLine(*tree) : std::nullopt;
    for (const std::size_t piece : {text.size() + 1, std::size_t{1}, 1 + text.size() % 13}) {
      const std::optional<std::string> line = lineWrittenAsRead(text, piece);
      if (line != old) {
        dump("input", text);
        std::fprintf(stderr, "  in pieces of %zu bytes\n", piece);
        if (old) dump("through a tree", *old);
        fail("text",
             line ? "a line other than the one through a tree" : "no line where the road through a tree has one",
             line.value_or(""));
      }
    }
  }

  if (!text.empty()) {
    // FuzzedDataProvider takes integers from the end of the input.
    FuzzedDataProvider tail(data, size);
    const std::size_t at = tail.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1);
    const std::size_t length = tail.ConsumeIntegralInRange<std::size_t>(1, std::min<std::size_t>(4, text.size() - at));
    const std::size_t times = tail.ConsumeIntegralInRange<std::size_t>(0, 40000);
    const std::string longer = stretched(text, at, length, times);
    std::vector<std::size_t> cuts(tail.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (std::size_t& cut : cuts) cut = tail.ConsumeIntegralInRange<std::size_t>(0, longer.size());
    std::sort(cuts.begin(), cuts.end());
    const std::optional<Value> tree = qf::readJson(longer);
    const std::optional<std::string> old = tree ? qf::makeRequestLine(*tree) : std::nullopt;
    const std::optional<std::string> line = lineWrittenInPieces(longer, cuts);
    if (line != old) {
      dump("input", text);
      std::fprintf(stderr, "  %zu bytes at %zu repeated %zu times, cut at", length, at, times);
      for (const std::size_t cut : cuts) std::fprintf(stderr, " %zu", cut);
      std::fprintf(stderr, "\n");
      fail("stretched text",
           line ? "a line other than the one through a tree" : "no line where the road through a tree has one",
           line.value_or(""));
    }
  }

  if (const std::optional<Value> parsed = qf::readJson(text)) {
    const std::optional<std::string> line = qf::makeRequestLine(*parsed);
    if (parsed->kind() == Value::Kind::dictionary && allFinite(*parsed)) {
      if (!line) {
        dump("input", text);
        fail("parsed", "no line for an object", "");
      }
      checkLine("parsed", *parsed, *line);
    } else if (line) {
      fail("parsed", "a line for a value that is not an object, or holds an infinity", *line);
    }
  }

  FuzzedDataProvider in(data, size);
  const Built built = build(in, 0);
  const bool wanted = built.value.kind() == Value::Kind::dictionary && built.writable;
  const std::optional<std::string> line = qf::makeRequestLine(built.value);
  if (line.has_value() != wanted) {
    if (line) fail("built", "a line for a value JSON cannot hold, or not a dictionary", *line);
    fail("built", "no line for a dictionary JSON can hold", "");
  }
  if (line) checkLine("built", built.value, *line);
  return 0;
}
