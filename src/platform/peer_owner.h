#pragma once

#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/user_identity.h"

namespace qf {

// Who owns the socket at the other end of a TCP connection within this
// machine. The kernel tells, through its socket diagnostics (a
// NETLINK_SOCK_DIAG look-up of one socket by its addresses, the interface
// `ss -tne` reads; no privileges needed), for a peer on any of this machine's
// addresses: loopback, or its own network address, which anyone on it can
// listen on as well. Anything that listens on a port of this machine can
// receive what is sent there, so a connection to it is worth using only when
// its peer belongs to a user we trust. Only a peer on another machine (no
// socket of this machine holds it) cannot be checked this way.
//
// All functions are safe from any thread and keep no state; the look-ups
// block for one or two netlink exchanges, each bounded (0.5 s) so that a
// kernel that never answers cannot hold a connect up for long.

// 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const boost::asio::ip::address& address) noexcept;

// Whether the kernel delivers what is sent to `address` on this machine: a
// loopback address (answered without asking), or one the routing table holds
// as local, such as the machine's own network addresses; mapped IPv4 counts as
// IPv4. Nothing when the kernel gives no answer.
std::optional<bool> isLocalAddress(const boost::asio::ip::address& address);

// What the kernel tells of the other end of a connection.
struct PeerFinding {
  enum class Place {
    remote,   // on no socket of this machine, and its address is not this machine's
    local,    // on this machine: a socket here holds it, or its address is one of ours
    unknown,  // no socket found, and the kernel did not say whether the address is ours
    // This system names no socket's owner (wine's TCP table gives every
    // row process 0): nobody's peer can be told from anybody's, so none is
    // refused for it. Real systems, Linux and Windows, name them, and there
    // the check fails closed (socketOwnersNamed()).
    unnamed,
  };
  Place place = Place::unknown;
  std::optional<UserIdentity> owner;  // for a local peer, when the kernel told
};

// Looks up the peer of our connection local -> remote: the socket whose own
// address is `remote` and whose peer is `local`. A socket the kernel finds
// makes the peer local whatever its address; its owner is the process's that
// holds it. One that no process holds yet (the server has not accepted it)
// is judged by its listener, whose owner is who will accept it: what the
// kernel reports as such a socket's own owner cannot be relied on (kernels
// before 6.17 report root). When the kernel finds no socket (the peer is on
// another machine, or its socket is still being set up, or no answer came),
// the address decides: on one of ours the peer is local, judged by the
// listener that takes connections there if the kernel names one, and of no
// known owner otherwise.
PeerFinding findPeer(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

// Whether this system tells who owns a socket of this machine. Linux's
// socket diagnostics do. On Windows the TCP table names the process of each
// socket, which the host tries once, on a connection to a listener of its own:
// its own socket's rows must name its own process. Wine's do not (it is known
// at once, without the table, which wine is slow to read). Asked once per
// process; safe from any thread.
bool socketOwnersNamed();

// The rule: a remote peer cannot be checked and is admitted; a local one only
// when it is owned by one of `trusted`. A local peer whose owner cannot be
// told, or a peer that cannot be placed, is refused: an unanswered question
// must not open the way to anyone on this machine.
bool admits(const PeerFinding& peer, const std::vector<UserIdentity>& trusted);

// Whether a connection from `local` to `remote` may carry our messages:
// admits(findPeer(local, remote), trusted).
bool admitsPeer(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                const std::vector<UserIdentity>& trusted);

}  // namespace qf
