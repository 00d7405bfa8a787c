// The reply reader's line taking, run over a stream of receive completions
// made from the input, and compared at every step with a model written out
// separately: line end, UTF-8 test and buffering are the model's own code; only
// "is this line a JSON object" goes through readJson.
//
// Input: bytes taken from the end (FuzzedDataProvider) control, bytes taken
// from the front are the data. The first control byte picks the buffer bound:
// below 0x20, (b + 1) * 8 bytes, so that it is reached; otherwise the
// production bound. Then each completion takes a control byte, bits 0-5 the
// data length (63: all that is left), bits 6-7: 0 or 1 no flag, 2 end of
// stream, 3 error (with end of stream too when the length is odd), and its
// data. A completion with no data is one with an empty chunk.
//
// The model of one completion: with non-empty data, if the bytes would pass
// the bound, the buffer is emptied and the outcome is "closed"; otherwise the
// data is appended, and when every buffered byte is valid UTF-8 and there is a
// line end (the first LF with no CR right before it), the line and its LF
// leave the buffer, and a line that is a JSON object is the reply. With no
// reply, the end of the stream or an error means "closed", else read more.
//
// parseReplyLine reads a line in one pass into a dictionary carried as its
// compact text; on every line it is held to the road through a tree (readJson,
// then the host's framing), exactly: the same dictionary, the same members
// found, the same size, its text byte for byte what the tree is written as
// (or, with a number JSON cannot carry, no JSON at all), and the same reply
// frame.
//
// A reply line with an escape and longer than a few KiB is given to the
// parser in pieces: the input up to its first LF, when it holds a backslash,
// with a run of 1-4 of its bytes repeated to about 9 KB (where, and how many
// bytes, follow from its length, so that no input byte is spent on it), is
// held to the road through a tree the same way.
//
// Also checked: splitReplyLine and parseReplyLine on every buffer, the line
// the buffer hands over, that each completion appends once when it has data
// and takes at most one line; the buffer's own claims: the bytes it counts as
// valid are whole valid UTF-8, it has searched past no line end, a line end it
// keeps is the first one, and a buffer it counts as invalid can never become
// UTF-8; and that the bytes examined over all completions (checked for UTF-8,
// searched for a line end) stay within twice those received and three per
// completion, however the chunks are cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_bytes.h"
#include "host/session/reply_frame.h"
#include "model_utf8.h"
#include "platform/json.h"
#include "platform/value.h"
#include "relay/reply_line.h"

namespace {

using qf::ReplyStep;
using qf::Value;
using qf_fuzz::modelUtf8State;
using qf_fuzz::modelValidUtf8;
using qf_fuzz::Utf8State;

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
  std::optional<std::string> line;  // taken out of the buffer
};

// One completion against the model's buffer.
ModelStep modelTake(std::string& buffer, std::string_view data, bool isComplete, bool error, std::size_t bound) {
  ModelStep step;
  if (!data.empty()) {
    if (buffer.size() + data.size() > bound) {
      buffer.clear();
      step.kind = ReplyStep::Kind::closed;
      return step;
    }
    buffer.append(data);
    if (std::optional<ModelSplit> split = modelSplit(buffer)) {
      buffer = split->rest;
      step.line = split->line;
      if ((step.reply = modelObject(split->line))) {
        step.kind = ReplyStep::Kind::reply;
        return step;
      }
    }
  }
  if (isComplete || error) step.kind = ReplyStep::Kind::closed;
  return step;
}

// ---- the code under test gets a buffer that watches how it is used ----

class WatchedBuffer final : public qf::ReplyBuffer {
 public:
  explicit WatchedBuffer(std::size_t bound) : plain(bound) {}
  qf::ScanView append(std::string_view data) override {
    ++appends;
    if (applies > 0) outOfOrder = true;
    view = plain.append(data);
    return view;
  }
  std::optional<std::string> apply(const qf::ScanResult& result) override {
    ++applies;
    if (appends == 0) outOfOrder = true;
    // The bytes examined: checked for UTF-8 from the view's `valid` on,
    // searched for a line end from its `searched` to where the search stopped.
    if (view.storage && !view.invalid && result.storage == view.storage.get()) {
      examined += view.storage->size() - view.valid;
      if (!view.lineEndKnown && result.kind != qf::ScanResult::Kind::invalid) {
        examined += result.searched - view.searched;
      }
    }
    view = {};
    std::optional<std::string> line = plain.apply(result);
    if (line) taken = *line;
    return line;
  }
  void clearCounts() {
    appends = applies = 0;
    outOfOrder = false;
    taken.reset();
  }

  qf::PlainReplyBuffer plain;
  qf::ScanView view;
  int appends = 0;
  int applies = 0;
  bool outOfOrder = false;
  std::optional<std::string> taken;
  std::size_t examined = 0;  // over all completions
};

// ---- reporting ----

using qf_fuzz::dump;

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

// A reply read in one pass against the same reply read into a tree.
void checkAgainstTheTree(std::string_view line, const Value& reply, const Value& tree) {
  const char* what = nullptr;
  const std::optional<Value::JsonText> text = reply.jsonText();
  const std::optional<std::string> written = qf::writeJson(tree);
  std::vector<std::string> keys{"reason", "ok", "", "missing"};
  for (const Value::Entry& e : tree.entries()) keys.emplace_back(*e.first.asString());
  if (!text) {
    what = "not carried as text";
  } else if (text->holdable != written.has_value()) {
    what =
        text->holdable ? "holdable, where the tree cannot be written" : "not holdable, where the tree can be written";
  } else if (written && text->text != *written) {
    what = "its text is not what the tree is written as";
  } else if (!written && !(qf::readJson(text->text) == tree)) {
    what = "its text does not read back as the tree";
  } else if (reply.size() != tree.size()) {
    what = "a different number of members";
  } else if (qf::encodeReplyFrame(reply).bytes() != qf::encodeReplyFrame(tree).bytes()) {
    what = "a different reply frame";
  } else {
    for (const std::string& key : keys) {
      if (!(reply.find(key) == tree.find(key))) {
        dump("key", key);
        what = "a member found differently";
        break;
      }
    }
  }
  if (what == nullptr) return;
  dump("line", line);
  if (text) dump("text", text->text);
  if (written) dump("tree written", *written);
  fail(what);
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
  if (parsed) checkAgainstTheTree(got->line, *parsed, *object);
}

// What the buffer claims about its own bytes.
const char* badClaim(const qf::ConnectionBuffer& b) {
  const std::size_t size = b.storage ? b.storage->size() : 0;
  if (!(b.taken <= b.searched && b.searched <= b.valid && b.valid <= size)) return "keeps its positions out of order";
  if (b.taken > 0 && b.taken >= size - b.taken) return "keeps at least as many taken bytes as unread ones";
  if (b.lent) return "counts a view as lent after its completion";
  const std::string_view unread = b.bytes();
  if (!modelValidUtf8(unread.substr(0, b.valid - b.taken)))
    return "counts bytes as valid that are not whole valid UTF-8";
  const std::optional<std::size_t> end = modelLineEnd(unread);
  if (end && *end < b.searched - b.taken) return "counts a line end as searched past";
  if (b.lineEndKnown && end != b.searched - b.taken) return "keeps a line end that is not the first one";
  if (b.invalid && modelUtf8State(unread) != Utf8State::invalid)
    return "counts bytes as invalid that may still become UTF-8";
  return nullptr;
}

// The input up to its first LF, stretched: bytes at its middle repeated.
void checkStretched(std::string_view input) {
  const std::string_view line = input.substr(0, input.find('\n'));
  if (line.find('\\') == std::string_view::npos) return;
  const std::size_t at = line.size() / 2;
  const std::size_t length = std::min<std::size_t>(1 + line.size() % 4, line.size() - at);
  std::string longer(line.substr(0, at));
  while (longer.size() < 9000) longer += line.substr(at, length);
  longer += line.substr(at);
  const std::optional<Value> parsed = qf::parseReplyLine(longer);
  const std::optional<Value> object = modelObject(longer);
  if (parsed.has_value() != object.has_value() || (parsed && !(*parsed == *object))) {
    dump("line", line);
    std::fprintf(stderr, "  %zu bytes at %zu repeated to %zu bytes\n", length, at, longer.size());
    fail(object ? "parseReplyLine lost a long object" : "parseReplyLine took a long line that is not a JSON object");
  }
  if (parsed) checkAgainstTheTree(longer, *parsed, *object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkSplit(std::string_view(reinterpret_cast<const char*>(data), size));
  checkStretched(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  const std::uint8_t boundByte = in.ConsumeIntegral<std::uint8_t>();
  const std::size_t bound = boundByte < 0x20 ? (boundByte + 1u) * 8u : qf::kMaxReplyBuffer;
  WatchedBuffer buffer(bound);
  std::string model;
  std::size_t received = 0, withData = 0;
  for (int step = 0; in.remaining_bytes() > 0; ++step) {
    const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t wanted = control & 0x3F;
    const std::string chunk = in.ConsumeBytesAsString(wanted == 0x3F ? in.remaining_bytes() : wanted);
    const unsigned flags = control >> 6;
    const bool error = flags == 3;
    const bool isComplete = flags == 2 || (error && (wanted & 1) != 0);

    checkSplit(model + chunk);

    received += chunk.size();
    withData += chunk.empty() ? 0 : 1;
    const std::string before = model;
    buffer.clearCounts();
    const ReplyStep got = qf::takeReplyStep(buffer, chunk, isComplete, error);
    const ModelStep want = modelTake(model, chunk, isComplete, error, bound);

    const char* what = nullptr;
    if (got.kind != want.kind) {
      what = "wrong outcome";
    } else if (got.kind == ReplyStep::Kind::reply && !(got.reply == *want.reply)) {
      what = "wrong reply";
    } else if (buffer.plain.buffer.bytes() != model) {
      what = "wrong bytes left in the buffer";
    } else if (buffer.taken != want.line) {
      what = buffer.taken ? "a line taken that is not the first line, or where there is none" : "no line taken";
    } else if (buffer.appends != (chunk.empty() ? 0 : 1)) {
      what = "data must be appended once when there is some, and the buffer left alone otherwise";
    } else if (buffer.applies > 1 || buffer.outOfOrder) {
      what = "more than one examination, or one before the data was appended";
    } else if (buffer.examined > 2 * received + 3 * withData) {
      what = "bytes examined again and again: more than twice those received and three per completion";
    } else {
      what = badClaim(buffer.plain.buffer);
    }
    if (what != nullptr) {
      std::fprintf(stderr, "step %d: end of stream %d, error %d, bound %zu; outcome %s, expected %s\n", step,
                   isComplete, error, bound, kindName(got.kind), kindName(want.kind));
      dump("buffer before", before);
      dump("chunk", chunk);
      dump("buffer after", buffer.plain.buffer.bytes());
      dump("expected after", model);
      if (buffer.taken) dump("line taken", *buffer.taken);
      if (want.line) dump("expected line", *want.line);
      const qf::ConnectionBuffer& b = buffer.plain.buffer;
      std::fprintf(stderr, "  taken %zu, valid %zu, searched %zu, line end known %d, invalid %d, lent %d\n", b.taken,
                   b.valid, b.searched, b.lineEndKnown, b.invalid, b.lent);
      std::fprintf(stderr, "  examined %zu bytes in all, of %zu received in %zu completions with data\n",
                   buffer.examined, received, withData);
      fail(what);
    }
  }
  return 0;
}
