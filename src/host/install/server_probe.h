#pragma once

#include <optional>
#include <string>

#include "platform/nw_error.h"
#include "platform/user_identity.h"
#include "relay/relay_config.h"

namespace qf {

// What the check learned of the companion server.
struct ServerProbe {
  bool answered = false;  // a connection became ready
  std::string detail;     // when it did not: what the connection reported
  // When it did not, why: a stranger's listener (untrustedListener, with its
  // owner when the kernel told: the user to name in QF_EXT_SERVER_USER to
  // trust it), or one whose owner cannot be told, among the others.
  ConnectCause cause = ConnectCause::other;
  std::optional<UserIdentity> listenerOwner;
};

// Tries one connection to the companion server the way the relay connects:
// through the platform's connection (and so through every check it makes of
// the peer), given the relay's connect wait, then closes it without sending
// anything. Blocks for at most `waitSeconds`. Safe from any thread but a
// connection callback.
ServerProbe probeServer(const RelayConfig& server, double waitSeconds = 3.0);

// A user as a person names them: "name (uid N)", or "uid N" for a uid the
// user database does not know.
std::string describeUser(const UserIdentity& user);

}  // namespace qf
