// The reply reader's line taking, run over a stream of receive completions
// made from the input, and compared at every step with a model written out
// separately: line end, UTF-8 test and buffering are the model's own code; only
// "is this line a JSON object" goes through readJson.
//
// Input: completions are cut from the input, each from one control byte taken
// from the end (FuzzedDataProvider) and data bytes taken from the front.
// Control byte: bits 0-5 the data length (63: all that is left), bits 6-7:
// 0 or 1 no flag, 2 end of stream, 3 error (with end of stream too when the
// length is odd). A completion with no data is one with an empty chunk.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "model_utf8.h"
#include "platform/json.h"
#include "platform/value.h"
#include "relay/reply_line.h"

namespace {

using qf::ReplyStep;
using qf::Value;
using qf_fuzz::modelValidUtf8;

// ---- the model ----

// Index of the first LF with no CR right before it.
std::optional<std::size_t> modelLineEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && !(i > 0 && s[i - 1] == '\r')) return i;
  }
  return std::nullopt;
}

struct ModelSplit {
  std::string line;
  std::string rest;
};

std::optional<ModelSplit> modelSplit(std::string_view buffer) {
  if (!modelValidUtf8(buffer)) return std::nullopt;
  const std::optional<std::size_t> end = modelLineEnd(buffer);
  if (!end) return std::nullopt;
  return ModelSplit{std::string(buffer.substr(0, *end)), std::string(buffer.substr(*end + 1))};
}

std::optional<Value> modelObject(std::string_view line) {
  std::optional<Value> v = qf::readJson(line);
  if (v && v->kind() == Value::Kind::dictionary) return v;
  return std::nullopt;
}

struct ModelStep {
  ReplyStep::Kind kind = ReplyStep::Kind::readMore;
  std::optional<Value> reply;
};

// One completion against the model's buffer.
ModelStep modelTake(std::string& buffer, std::string_view data, bool isComplete, bool error) {
  if (!data.empty()) {
    buffer.append(data);
    if (std::optional<ModelSplit> split = modelSplit(buffer)) {
      buffer = split->rest;
      if (std::optional<Value> reply = modelObject(split->line)) return {ReplyStep::Kind::reply, std::move(reply)};
    }
  }
  if (isComplete || error) return {ReplyStep::Kind::closed, std::nullopt};
  return {};
}

// ---- the code under test gets a buffer that watches how it is used ----

class WatchedBuffer final : public qf::ReplyBuffer {
 public:
  std::string append(std::string_view data) override {
    ++appends;
    if (replaces > 0) appendAfterReplace = true;
    bytes.append(data);
    return bytes;
  }
  void replace(std::string_view rest) override {
    ++replaces;
    bytes.assign(rest);
  }
  std::string bytes;
  int appends = 0;
  int replaces = 0;
  bool appendAfterReplace = false;
};

// ---- reporting ----

void dump(const char* name, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes): \"", name, s.size());
  for (const char ch : s) {
    const unsigned c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') std::fputc(static_cast<int>(c), stderr);
    else std::fprintf(stderr, "\\x%02X", c);
  }
  std::fputs("\"\n", stderr);
}

const char* kindName(ReplyStep::Kind k) {
  switch (k) {
    case ReplyStep::Kind::readMore: return "readMore";
    case ReplyStep::Kind::reply: return "reply";
    case ReplyStep::Kind::closed: return "closed";
  }
  return "?";
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "reply line mismatch: %s\n", what);
  std::abort();
}

// The pure functions on one buffer, against the model.
void checkSplit(std::string_view buffer) {
  const std::optional<qf::ReplyLineSplit> got = qf::splitReplyLine(buffer);
  const std::optional<ModelSplit> want = modelSplit(buffer);
  if (got.has_value() != want.has_value()) {
    dump("buffer", buffer);
    fail(want ? "splitReplyLine found no line where there is one" : "splitReplyLine found a line where there is none");
  }
  if (!got) return;
  if (got->line != want->line || got->rest != want->rest) {
    dump("buffer", buffer);
    dump("line", got->line);
    dump("expected line", want->line);
    dump("rest", got->rest);
    dump("expected rest", want->rest);
    fail("splitReplyLine cut in the wrong place");
  }
  const std::optional<Value> parsed = qf::parseReplyLine(got->line);
  const std::optional<Value> object = modelObject(want->line);
  if (parsed.has_value() != object.has_value() || (parsed && !(*parsed == *object))) {
    dump("line", got->line);
    fail(object ? "parseReplyLine lost an object" : "parseReplyLine took a line that is not a JSON object");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkSplit(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  WatchedBuffer buffer;
  std::string model;
  for (int step = 0; in.remaining_bytes() > 0; ++step) {
    const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t wanted = control & 0x3F;
    const std::string chunk = in.ConsumeBytesAsString(wanted == 0x3F ? in.remaining_bytes() : wanted);
    const unsigned flags = control >> 6;
    const bool error = flags == 3;
    const bool isComplete = flags == 2 || (error && (wanted & 1) != 0);

    checkSplit(model + chunk);

    const std::string before = model;
    buffer.appends = buffer.replaces = 0;
    buffer.appendAfterReplace = false;
    const ReplyStep got = qf::takeReplyStep(buffer, chunk, isComplete, error);
    const ModelStep want = modelTake(model, chunk, isComplete, error);

    bool bad = false;
    const char* what = "";
    if (got.kind != want.kind) {
      bad = true, what = "wrong outcome";
    } else if (got.kind == ReplyStep::Kind::reply && !(got.reply == *want.reply)) {
      bad = true, what = "wrong reply";
    } else if (buffer.bytes != model) {
      bad = true, what = "wrong bytes left in the buffer";
    } else if (buffer.appends != (chunk.empty() ? 0 : 1)) {
      bad = true, what = "data must be appended once when there is some, and the buffer left alone otherwise";
    } else if (buffer.replaces > 1 || buffer.appendAfterReplace) {
      bad = true, what = "more than one line taken in one completion";
    }
    if (bad) {
      std::fprintf(stderr, "step %d: end of stream %d, error %d; outcome %s, expected %s\n", step, isComplete,
                   error, kindName(got.kind), kindName(want.kind));
      dump("buffer before", before);
      dump("chunk", chunk);
      dump("buffer after", buffer.bytes);
      dump("expected after", model);
      fail(what);
    }
  }
  return 0;
}
