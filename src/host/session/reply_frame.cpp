#include "host/session/reply_frame.h"

#include <cstring>

#include "platform/json.h"
#include "relay/failure_reply.h"

namespace qf {

namespace {

constexpr std::size_t kHeader = sizeof(std::uint32_t);

}  // namespace

std::string ReplyFrame::bytes() const {
  std::string all;
  all.reserve(size());
  all.append(head_).append(lent_);
  return all;
}

ReplyFrame encodeReplyFrame(const Value& reply, std::optional<std::string_view>* replacedBy) {
  ReplyFrame frame;
  frame.head_.assign(kHeader, '\0');
  const std::optional<Value::JsonText> text = reply.jsonText();
  if (text && text->holdable && text->text.size() <= kMaxOutgoingFrame) {
    frame.reply_ = reply;
    frame.lent_ = text->text;
  } else {
    // A reply too large is not written past the limit; one JSON cannot carry
    // is told as such whatever its size.
    std::optional<std::string_view> refused;
    switch (appendJsonWithin(reply, kMaxOutgoingFrame, frame.head_)) {
      case JsonFit::written: break;
      case JsonFit::notJson: refused = kReplyNotJson; break;
      case JsonFit::tooLarge: refused = kReplyTooLarge; break;
    }
    if (refused) {
      appendJson(failureReply(*refused), frame.head_);
      if (replacedBy != nullptr) *replacedBy = refused;
    }
  }
  const auto length = static_cast<std::uint32_t>(frame.size() - kHeader);
  std::memcpy(frame.head_.data(), &length, kHeader);
  return frame;
}

}  // namespace qf
