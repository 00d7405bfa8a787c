#include "platform/tcp_table_peer.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool same(const tcp::endpoint& a, const tcp::endpoint& b) {
  return a.port() == b.port() && unmapped(a.address()) == unmapped(b.address());
}

const TcpTableRow* findRow(const std::vector<TcpTableRow>& rows, const tcp::endpoint& local,
                           const tcp::endpoint& remote) {
  for (const TcpTableRow& row : rows) {
    if (!row.listening && same(row.local, local) && same(row.remote, remote)) return &row;
  }
  return nullptr;
}

// The listener that takes connections to `at`: on that address, else on
// every address of its family (a dual-stack one on :: takes IPv4 too).
const TcpTableRow* findListener(const std::vector<TcpTableRow>& rows, const tcp::endpoint& at) {
  const TcpTableRow* any = nullptr;
  for (const TcpTableRow& row : rows) {
    if (!row.listening || row.local.port() != at.port()) continue;
    if (unmapped(row.local.address()) == unmapped(at.address())) return &row;
    if (row.local.address().is_unspecified() && any == nullptr) any = &row;
  }
  return any;
}

}  // namespace

bool tableNamesOwners(const std::vector<TcpTableRow>& rows, const tcp::endpoint& local, const tcp::endpoint& remote,
                      std::uint32_t ownPid) {
  const TcpTableRow* own = findRow(rows, local, remote);
  const TcpTableRow* peer = findRow(rows, remote, local);
  return ownPid != 0 && own != nullptr && own->pid == ownPid && peer != nullptr && peer->pid == ownPid;
}

PeerFinding placePeerInTable(const std::vector<TcpTableRow>& rows, const tcp::endpoint& local,
                             const tcp::endpoint& remote, bool namesOwners, const ProcessOwner& ownerOf,
                             const std::function<std::optional<bool>(const asio::ip::address&)>& isOurs) {
  using Place = PeerFinding::Place;
  if (!namesOwners) return {Place::unnamed, std::nullopt};
  if (const TcpTableRow* peer = findRow(rows, remote, local)) return {Place::local, ownerOf(peer->pid)};
  const std::optional<bool> ours = isOurs(remote.address());
  if (!ours) return {Place::unknown, std::nullopt};
  if (!*ours) return {Place::remote, std::nullopt};
  if (const TcpTableRow* listener = findListener(rows, remote)) return {Place::local, ownerOf(listener->pid)};
  return {Place::local, std::nullopt};
}

}  // namespace qf
