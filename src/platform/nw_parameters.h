#pragma once

#include <functional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_owner.h"
#include "platform/user_identity.h"

namespace qf {

// How a connection is made, fixed when it is made (NWConnection::make).
struct NWParameters {
  // Whether the connected peer local -> remote may carry anything, judged
  // before the connection is ready.
  using PeerCheck =
      std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                         const std::vector<UserIdentity>& trusted)>;

  // The users who may own the socket at the other end of a connection to
  // this machine, on any of its addresses: a peer owned by anyone else, or
  // whose owner cannot be told, fails that address as a refused connect does
  // (see peer_owner.h). A peer on another machine cannot be checked and is
  // not. By default the process's own user and the system's (root).
  std::vector<UserIdentity> trustedPeerOwners{currentUser(), systemUser()};
  // Empty: the kernel's look-up and the rule of peer_owner.h, and a refused
  // peer's owner goes into the connection's error. Tests put a slow or
  // scripted one here; it runs on the connection's strand (a thread of the
  // queue), holding no lock.
  PeerCheck peerCheck = {};
};

}  // namespace qf
