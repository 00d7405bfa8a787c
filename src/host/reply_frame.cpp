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

std::string encodeReplyFrame(const Value& reply, std::optional<std::string_view>* replacedBy) {
  std::string frame(kHeader, '\0');
  std::optional<std::string_view> refused;
  if (!appendJson(reply, frame)) {
    refused = kReplyNotJson;
  } else if (frame.size() - kHeader > kMaxOutgoingFrame) {
    refused = kReplyTooLarge;
  }
  if (refused) {
    frame.resize(kHeader);
    appendJson(failureReply(*refused), frame);
    if (replacedBy != nullptr) *replacedBy = refused;
  }
  setLength(frame);
  return frame;
}

}  // namespace qf
