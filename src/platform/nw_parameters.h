#pragma once

#include <vector>

#include "platform/user_id.h"

namespace qf {

// How a connection is made, fixed when it is made (NWConnection::make).
struct NWParameters {
  // The users who may own the socket at the other end of a loopback
  // connection: a peer owned by anyone else, or whose owner cannot be told,
  // fails the connection before it is ready, as a refused one does (see
  // peer_owner.h). Peers not on loopback cannot be checked and are not. By
  // default the process's own user and root.
  std::vector<UserId> trustedPeerOwners{currentUserId(), kRootUserId};
};

}  // namespace qf
