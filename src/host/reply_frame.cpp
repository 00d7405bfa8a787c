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
  if (!appendJson(reply, frame)) {
    frame.resize(kHeader);
    appendJson(failureReply(kReplyNotJson), frame);
  } else if (frame.size() - kHeader > kMaxOutgoingFrame) {
    frame.resize(kHeader);
    appendJson(failureReply(kReplyTooLarge), frame);
  }
  setLength(frame);
  return frame;
}

}  // namespace qf
