#include "extension/message_relay.h"

#include "relay/failure_reply.h"
#include "relay/relay_link.h"

namespace qf {

Value relayRequestLine(std::optional<std::string> line, SendReport* report) {
  if (!line) {
    if (report != nullptr) report->failure = kBadMessage;
    return failureReply(kBadMessage);
  }
  return QFRelayLink::shared().send(std::make_shared<const std::string>(std::move(*line)), report);
}

}  // namespace qf
