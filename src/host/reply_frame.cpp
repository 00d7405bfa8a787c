#include "host/reply_frame.h"

#include <cstring>

#include "platform/json.h"
#include "relay/failure_reply.h"

namespace qf {

namespace {

constexpr std::size_t kHeader = sizeof(std::uint32_t);

void setLength(std::string& frame) {
  const auto length = static_cast<std::uint32_t>(frame.size() - kHeader);
  std::memcpy(frame.data(), &length, kHeader);
}

}  // namespace

std::string encodeReplyFrame(const Value& reply) {
  std::string frame(kHeader, '\0');
  // A reply too large is not written past the limit; one JSON cannot carry is
  // told as such whatever its size.
  switch (appendJsonWithin(reply, kMaxOutgoingFrame, frame)) {
    case JsonFit::written:
      break;
    case JsonFit::notJson:
      appendJson(failureReply(kReplyNotJson), frame);
      break;
    case JsonFit::tooLarge:
      appendJson(failureReply(kReplyTooLarge), frame);
      break;
  }
  setLength(frame);
  return frame;
}

}  // namespace qf
