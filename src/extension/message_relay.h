#pragma once

#include <optional>
#include <string>

#include "platform/value.h"
#include "relay/send_report.h"

namespace qf {

// The reply to a message: "bad-message" when the message made no request
// line (makeRequestLine, RequestLineWriter), otherwise what the shared link's
// send returns for the line, unchanged. The link comes into being with the
// first line that gets here, so a message refused before never reads its
// configuration or touches the network. `report`, when given, receives what
// the link did (relay/send_report.h), and "bad-message" as its failure when
// there is no line. Safe from any thread; blocks like send.
// The line is moved into the link, not copied: a large message is held once.
Value relayRequestLine(std::optional<std::string> line, SendReport* report = nullptr);

}  // namespace qf
