#include "platform/tcp_table_peer.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Place = PeerFinding::Place;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TcpTableRow row(const char* local, std::uint16_t localPort, const char* remote, std::uint16_t remotePort,
                std::uint32_t pid) {
  return {at(local, localPort), at(remote, remotePort), false, pid};
}
TcpTableRow listener(const char* address, std::uint16_t port, std::uint32_t pid) {
  return {at(address, port), at(address[0] == ':' ? "::" : "0.0.0.0", 0), true, pid};
}

constexpr std::uint32_t kOwnPid = 100;

// Whether a table names owners, found on a connection whose both ends are the
// process's own.
TEST(TcpTablePeerTest, ATableNamesOwnersWhenBothEndsOfOurOwnConnectionNameUs) {
  const tcp::endpoint client = at("127.0.0.1", 50000);
  const tcp::endpoint server = at("127.0.0.1", 8078);
  const struct {
    const char* what;
    std::vector<TcpTableRow> rows;
    bool names;
  } cases[] = {
      {"both rows ours",
       {row("127.0.0.1", 50000, "127.0.0.1", 8078, kOwnPid), row("127.0.0.1", 8078, "127.0.0.1", 50000, kOwnPid)},
       true},
      {"every row process 0, as wine's",
       {row("127.0.0.1", 50000, "127.0.0.1", 8078, 0), row("127.0.0.1", 8078, "127.0.0.1", 50000, 0)},
       false},
      {"only the client's row ours",
       {row("127.0.0.1", 50000, "127.0.0.1", 8078, kOwnPid), row("127.0.0.1", 8078, "127.0.0.1", 50000, 0)},
       false},
      {"another process's rows",
       {row("127.0.0.1", 50000, "127.0.0.1", 8078, 7), row("127.0.0.1", 8078, "127.0.0.1", 50000, 7)},
       false},
      {"no rows", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tableNamesOwners(c.rows, client, server, kOwnPid), c.names) << c.what;
}

// Every way the peer of our connection 127.0.0.1:50000 -> remote is placed,
// and what the owner rule then makes of it.
TEST(TcpTablePeerTest, PlacesThePeerByItsSocketElseItsListenerAndAdmitsOnlyTrustedOwners) {
  const UserIdentity self("S-1-5-21-1-2-3-1001");
  const UserIdentity stranger("S-1-5-21-1-2-3-1002");
  const UserIdentity service("S-1-5-20");  // a service account named as the companion's user
  // Process 7 is ours, 8 a stranger's, 9 the service's; 0 and 66 cannot be looked into.
  const std::map<std::uint32_t, UserIdentity> owners = {{7, self}, {8, stranger}, {9, service}};
  const ProcessOwner ownerOf = [&owners](std::uint32_t pid) -> std::optional<UserIdentity> {
    const auto it = owners.find(pid);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  };
  const auto ours = [](const asio::ip::address& a) -> std::optional<bool> {
    if (a.to_string() == "203.0.113.9") return std::nullopt;  // the system cannot tell
    return a.is_loopback() || a.to_string() == "192.168.1.5";
  };
  const std::vector<UserIdentity> trusted = {self, systemUser(), service};
  const TcpTableRow ownRow = row("127.0.0.1", 50000, "127.0.0.1", 8078, kOwnPid);
  const struct {
    const char* what;
    std::vector<TcpTableRow> rows;
    const char* remote;
    bool namesOwners;
    Place place;
    std::optional<UserIdentity> owner;
    bool admitted;
  } cases[] = {
      {"a connected peer of our own user",
       {ownRow, row("127.0.0.1", 8078, "127.0.0.1", 50000, 7)},
       "127.0.0.1",
       true,
       Place::local,
       self,
       true},
      {"a connected peer of a stranger",
       {ownRow, row("127.0.0.1", 8078, "127.0.0.1", 50000, 8)},
       "127.0.0.1",
       true,
       Place::local,
       stranger,
       false},
      {"the named service account",
       {ownRow, row("127.0.0.1", 8078, "127.0.0.1", 50000, 9)},
       "127.0.0.1",
       true,
       Place::local,
       service,
       true},
      {"not accepted yet: its listener on the address",
       {ownRow, listener("127.0.0.1", 8078, 7)},
       "127.0.0.1",
       true,
       Place::local,
       self,
       true},
      {"not accepted yet: a stranger's listener on every address",
       {ownRow, listener("0.0.0.0", 8078, 8)},
       "127.0.0.1",
       true,
       Place::local,
       stranger,
       false},
      {"a listener on another port speaks for nobody",
       {ownRow, listener("0.0.0.0", 8079, 7)},
       "127.0.0.1",
       true,
       Place::local,
       std::nullopt,
       false},
      {"process 0 on a system that names owners",
       {ownRow, row("127.0.0.1", 8078, "127.0.0.1", 50000, 0)},
       "127.0.0.1",
       true,
       Place::local,
       std::nullopt,
       false},
      {"access denied on another user's process",
       {ownRow, row("127.0.0.1", 8078, "127.0.0.1", 50000, 66)},
       "127.0.0.1",
       true,
       Place::local,
       std::nullopt,
       false},
      {"a system that names no owners (wine)",
       {row("127.0.0.1", 8078, "127.0.0.1", 50000, 0)},
       "127.0.0.1",
       false,
       Place::unnamed,
       std::nullopt,
       true},
      {"a peer on another machine", {ownRow}, "198.51.100.7", true, Place::remote, std::nullopt, true},
      {"the machine's own network address, nobody listening",
       {ownRow},
       "192.168.1.5",
       true,
       Place::local,
       std::nullopt,
       false},
      {"an address the system cannot place", {ownRow}, "203.0.113.9", true, Place::unknown, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const tcp::endpoint remote = at(c.remote, 8078);
    std::vector<TcpTableRow> rows = c.rows;
    for (TcpTableRow& r : rows) {
      if (r.local.port() == 8078 && !r.listening) r.local = remote;
      if (r.remote.port() == 8078) r.remote = remote;
    }
    const PeerFinding found = placePeerInTable(rows, at("127.0.0.1", 50000), remote, c.namesOwners, ownerOf, ours);
    EXPECT_EQ(found.place, c.place) << c.what;
    EXPECT_EQ(found.owner, c.owner) << c.what;
    EXPECT_EQ(admits(found, trusted), c.admitted) << c.what;
  }
}

TEST(TcpTablePeerTest, AMappedAddressIsItsIPv4One) {
  const std::vector<TcpTableRow> rows = {row("127.0.0.1", 8078, "127.0.0.1", 50000, 8)};
  const ProcessOwner ownerOf = [](std::uint32_t pid) -> std::optional<UserIdentity> {
    return UserIdentity(std::to_string(pid));
  };
  const PeerFinding found = placePeerInTable(rows, at("::ffff:127.0.0.1", 50000), at("::ffff:127.0.0.1", 8078), true,
                                             ownerOf, [](const asio::ip::address&) { return true; });
  EXPECT_EQ(found.place, Place::local);
  EXPECT_EQ(found.owner, UserIdentity("8"));
}

}  // namespace
}  // namespace qf
