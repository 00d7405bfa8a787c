// The parts of peer_owner.h that every system shares: what loopback is, and
// the rule that judges a peer once the system has placed it.
#include "platform/peer_owner.h"

#include <algorithm>

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool isLoopback(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool admits(const PeerFinding& peer, const std::vector<UserIdentity>& trusted) {
  switch (peer.place) {
    case PeerFinding::Place::remote: return true;
    case PeerFinding::Place::local:
      return peer.owner && std::find(trusted.begin(), trusted.end(), *peer.owner) != trusted.end();
    case PeerFinding::Place::unknown: return false;
    case PeerFinding::Place::unnamed: return true;
  }
  return false;
}

bool admitsPeer(const tcp::endpoint& local, const tcp::endpoint& remote, const std::vector<UserIdentity>& trusted) {
  return admits(findPeer(local, remote), trusted);
}

}  // namespace qf
