#pragma once

#include <string>

#include "relay/relay_config.h"

namespace qf {

// What the check learned of the companion server.
struct ServerProbe {
  bool answered = false;  // a connection became ready
  std::string detail;     // when it did not: what the connection reported
};

// Tries one connection to the companion server the way the relay connects:
// through the platform's connection (and so through every check it makes of
// the peer), given the relay's connect wait, then closes it without sending
// anything. Blocks for at most `waitSeconds`. Safe from any thread but a
// connection callback.
ServerProbe probeServer(const RelayConfig& server, double waitSeconds = 3.0);

}  // namespace qf
