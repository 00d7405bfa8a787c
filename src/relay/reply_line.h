#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace qf {

// The reply line rules, without sockets or locks.
//
// A line ends at the first LF not immediately preceded by CR (a CR LF pair is
// part of the line), and a line is only looked for while every buffered byte
// forms valid UTF-8: a buffer holding a cut-off or invalid sequence yields no
// line until it is completed (or, if invalid, never).
struct ReplyLineSplit {
  std::string_view line;  // before the line end, CR LF pairs included
  std::string_view rest;  // after it
};
std::optional<ReplyLineSplit> splitReplyLine(std::string_view buffer) noexcept;

// The reply a line stands for: a JSON object (white space around it allowed).
// Nothing for any other line: empty, malformed, or another kind of value.
std::optional<Value> parseReplyLine(std::string_view line);

// Where a reader keeps a connection's unconsumed bytes between completions.
class ReplyBuffer {
 public:
  virtual ~ReplyBuffer() = default;
  // Appends `data` to the stored bytes and returns all of them.
  virtual std::string append(std::string_view data) = 0;
  // Replaces the stored bytes with `rest` (possibly empty).
  virtual void replace(std::string_view rest) = 0;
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
// end-of-stream flag, so a reply that arrives with the end still counts.
ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error);

}  // namespace qf
