#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"
#include "relay/relay_limits.h"

namespace qf {

// The reply line rules, without sockets or locks.
//
// A line ends at the first LF not immediately preceded by CR (a CR LF pair is
// part of the line), and a line is only taken while every buffered byte forms
// valid UTF-8: a buffer ending in a cut-off sequence yields no line until the
// sequence is completed, and one holding a sequence that can never be UTF-8
// yields no line again.
struct ReplyLineSplit {
  std::string_view line;  // before the line end, CR LF pairs included
  std::string_view rest;  // after it
};
std::optional<ReplyLineSplit> splitReplyLine(std::string_view buffer) noexcept;

// The reply a line stands for: a JSON object (white space around it allowed).
// Nothing for any other line: empty, malformed, or another kind of value.
std::optional<Value> parseReplyLine(std::string_view line);

// A connection's bytes received and not yet taken as a line, with how far
// they have been looked at, so that each byte is examined about once however
// the bytes arrive. Bounded: a peer that sends more without a line end is
// treated as a broken connection.
struct ConnectionBuffer {
  std::string bytes;
  std::size_t checked = 0;  // bytes[0, checked) is valid UTF-8, ends on a character boundary, holds no line end
  bool invalid = false;     // holds a sequence that can never be UTF-8: no line until the buffer is dropped
};

// The part of a buffer still to be examined, copied out so that the
// examination needs no lock: from one byte before `checked` (a CR there
// matters) to the end.
struct ScanWindow {
  std::string bytes;
  std::size_t offset = 0;   // where `bytes` starts in the buffer
  std::size_t checked = 0;  // the buffer's `checked`
  bool invalid = false;
  bool dropped = false;  // the buffer overflowed, or its connection is gone: no reply can come of it
};

// What examining a window found, in buffer positions.
struct ScanResult {
  enum class Kind { invalid, pending, lineEnd };
  Kind kind = Kind::pending;
  std::size_t position = 0;  // pending: the new `checked`; lineEnd: where the line end is
};
ScanResult scanWindow(const ScanWindow& window) noexcept;

// The two updates of a buffer per completion. Appending past `maxBytes`
// empties the buffer and gives a dropped window. apply() returns the line when
// it takes one; the rest stays, to be examined afresh.
ScanWindow appendAndWindow(ConnectionBuffer& buffer, std::string_view data, std::size_t maxBytes);
std::optional<std::string> applyScan(ConnectionBuffer& buffer, const ScanResult& result);

// Where a reader keeps a connection's buffer: the link keeps it under its
// lock, a test or fuzzer in a plain ConnectionBuffer.
class ReplyBuffer {
 public:
  virtual ~ReplyBuffer() = default;
  virtual ScanWindow append(std::string_view data) = 0;
  virtual std::optional<std::string> apply(const ScanResult& result) = 0;
};

class PlainReplyBuffer final : public ReplyBuffer {
 public:
  explicit PlainReplyBuffer(std::size_t maxBytes = kMaxReplyBuffer) : maxBytes_(maxBytes) {}
  ScanWindow append(std::string_view data) override { return appendAndWindow(buffer, data, maxBytes_); }
  std::optional<std::string> apply(const ScanResult& result) override { return applyScan(buffer, result); }
  ConnectionBuffer buffer;

 private:
  std::size_t maxBytes_;
};

// What one receive completion comes to.
struct ReplyStep {
  enum class Kind { readMore, reply, closed };
  Kind kind = Kind::readMore;
  Value reply;  // for Kind::reply: a string-keyed dictionary
};

// The work of one receive completion that is still wanted by its exchange:
// with non-empty data, append it and take at most one line (thrown away when
// it is not a JSON object); then, if no reply came of it, the end of the
// stream or an error means "closed"; otherwise read more. Data goes before the
// end-of-stream flag, so a reply that arrives with the end still counts. A
// dropped buffer means "closed".
ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error);

}  // namespace qf
