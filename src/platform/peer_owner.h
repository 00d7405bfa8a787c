#pragma once

#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/user_id.h"

namespace qf {

// Who owns the socket at the other end of a TCP connection within this
// machine. The kernel tells, through its socket diagnostics (a
// NETLINK_SOCK_DIAG look-up of one socket by its addresses, the interface
// `ss -tne` reads; no privileges needed). Anything that listens on a loopback
// port can receive what is sent there, so a connection to loopback is worth
// using only when its peer belongs to a user we trust.
//
// All functions are safe from any thread and keep no state; the look-ups
// block for one or two netlink exchanges, each bounded (0.5 s) so that a
// kernel that never answers cannot hold a connect up.

// 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const boost::asio::ip::address& address) noexcept;

// The owner of the socket whose own address is `remote` and whose peer is
// `local`: the other end of our connection local -> remote. A socket that no
// process holds yet (the server has not accepted it, or it is still being set
// up) is judged by its listener, whose owner is who will accept it: what the
// kernel reports as such a socket's own owner cannot be relied on (kernels
// before 6.17 report root). Nothing when the kernel cannot tell: no such
// socket (the peer is on another machine, or the connection is gone), no
// socket diagnostics, no answer in time.
std::optional<UserId> peerOwner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote);

// Whether a connection from `local` to `remote` may carry our messages. A peer
// not on loopback cannot be checked this way and is admitted. A loopback peer
// is admitted only when it is owned by one of `trusted`; one whose owner
// cannot be told is refused, since the kernels this runs on always answer and
// an unanswered question must not open the way to anyone.
bool admitsPeer(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                const std::vector<UserId>& trusted);

}  // namespace qf
