#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace qf {

// Browsers drop the whole connection on a host frame above 1 MiB, so a host
// never writes one.
inline constexpr std::size_t kMaxOutgoingFrame = 1024 * 1024;

// What a reply that cannot be framed is replaced with, as a failure reply.
inline constexpr std::string_view kReplyTooLarge = "reply-too-large";
inline constexpr std::string_view kReplyNotJson = "reply-not-json";

// A reply frame ready to write: a 4-byte native-order length, then the reply
// as JSON. A reply carried as its JSON text (as the companion's replies are)
// lends that text to the frame rather than copying it in: the frame is head()
// followed by lent(), to write in one go.
class ReplyFrame {
 public:
  std::string_view head() const noexcept { return head_; }  // the length, and the JSON written here
  std::string_view lent() const noexcept { return lent_; }  // the reply's own text, or empty
  std::size_t size() const noexcept { return head_.size() + lent_.size(); }
  std::string bytes() const;  // the whole frame as one string

 private:
  friend ReplyFrame encodeReplyFrame(const Value& reply, std::optional<std::string_view>* replacedBy);
  std::string head_;
  Value reply_;  // keeps the lent text
  std::string_view lent_;
};

// The frame for a reply. A reply above kMaxOutgoingFrame, or one JSON cannot
// represent, is replaced by a failure reply that says so, and `replacedBy`
// (when given) is set to its reason; otherwise it is left as it was. A reply
// too large is never written whole.
ReplyFrame encodeReplyFrame(const Value& reply, std::optional<std::string_view>* replacedBy = nullptr);

}  // namespace qf
