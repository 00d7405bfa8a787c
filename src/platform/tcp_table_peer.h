#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_owner.h"
#include "platform/user_identity.h"

namespace qf {

// Who holds the peer of a connection, told from a table of the machine's TCP
// sockets, each with the process that holds it, as Windows keeps one
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL, IPv4 and IPv6). A pure
// function of the table, so that every case is tested with made-up rows on
// any system; win/peer_owner.cpp reads the real table. Safe from any thread.

struct TcpTableRow {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;  // a listener's is unspecified
  bool listening = false;
  std::uint32_t pid = 0;
};

// The user a process runs as; nothing when that cannot be told (the process
// is another user's and may not be looked into, or it has gone).
using ProcessOwner = std::function<std::optional<UserIdentity>(std::uint32_t pid)>;

// Whether the table names owners at all, asked of a connection local ->
// remote whose both ends are our own process's sockets: both rows name our
// process. Wine's table names process 0 for them (and for nearly every row).
bool tableNamesOwners(const std::vector<TcpTableRow>& rows, const boost::asio::ip::tcp::endpoint& local,
                      const boost::asio::ip::tcp::endpoint& remote, std::uint32_t ownPid);

// Places the peer of our connection local -> remote. Where the system names
// no owners (`namesOwners` false: what tableNamesOwners found once, on a
// connection of the process's own): unnamed. Else the peer's own socket (its end is `remote`, its peer
// `local`) makes it local, owned by its process's user; without one (the
// server has not accepted it, or the row is not in the table yet) the
// listener of `remote`'s port on its address or on every address speaks for
// it, if `remote` is one of this machine's addresses (`isOurs`: nothing when
// that cannot be told); on one of ours with neither, it is local with no
// known owner; on another machine's, remote. v4-mapped addresses count as
// IPv4.
PeerFinding placePeerInTable(const std::vector<TcpTableRow>& rows, const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& remote, bool namesOwners,
                             const ProcessOwner& ownerOf,
                             const std::function<std::optional<bool>(const boost::asio::ip::address&)>& isOurs);

}  // namespace qf
