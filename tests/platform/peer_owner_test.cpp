#include "platform/peer_owner.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "support/other_user_server.h"
#include "support/private_network.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Place = PeerFinding::Place;
using qf::testing::OtherUserServer;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A second address of this machine, in the tests' private networks only.
constexpr const char* kOwnAddress = "10.213.0.1";

std::string describe(const PeerFinding& f) {
  const char* place = f.place == Place::local ? "local" : f.place == Place::remote ? "remote" : "unknown";
  return std::string(place) + (f.owner ? " owned by " + f.owner->shown() : " of no known owner");
}

// Connects to `server` at `target` (once it has accepted, when it accepts) and
// checks that the kernel finds the peer on this machine, owned by `owner`.
void expectPeerFoundOwnedBy(OtherUserServer& server, const char* target, bool accepts, uid_t owner) {
  asio::io_context io;
  tcp::socket client(io);
  const tcp::endpoint to = at(target, server.port());
  client.open(to.protocol());
  if (to.address().is_v6()) client.set_option(asio::ip::v6_only(false));
  client.connect(to);
  if (accepts) {
    const auto tally = server.waitUntil([](const OtherUserServer::Tally& t) { return t.accepted == 1; });
    ASSERT_TRUE(tally);
    ASSERT_EQ(tally->accepted, 1u);
  }
  EXPECT_EQ(describe(findPeer(client.local_endpoint(), client.remote_endpoint())),
            describe({Place::local, UserIdentity::ofUid(owner)}));
}

TEST(PeerOwnerTest, LoopbackIsTheLoopbackNetInEitherFamily) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.1.2.3", true},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"192.0.2.7", false},
      {"::", false},
      {"::2", false},
      {"::ffff:192.0.2.7", false},
      {"::127.0.0.1", false},  // v4-compatible, not mapped
      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

// Every case of whose peer may carry messages, judged in one place: a peer on
// this machine (on loopback or on any other of its addresses) by its owner,
// one on another machine not at all, and an unanswered question never opens
// the way.
TEST(PeerOwnerTest, AdmitsALocalPeerByItsOwnerAndARemoteOneUnchecked) {
  const UserIdentity self = currentUser();
  const UserIdentity serverUser("the companion's user");  // named as such
  const UserIdentity stranger("a stranger");
  const std::vector<UserIdentity> trusted = {self, systemUser(), serverUser};
  const UserIdentity root = systemUser();
  const struct {
    const char* what;
    Place place;
    const UserIdentity* owner;  // nothing: the kernel did not tell
    std::vector<UserIdentity> trusted;
    bool admitted;
  } cases[] = {
      {"this process's own user", Place::local, &self, trusted, true},
      {"root", Place::local, &root, trusted, true},
      {"the user named as the companion's", Place::local, &serverUser, trusted, true},
      {"another user", Place::local, &stranger, trusted, false},
      {"an owner the kernel did not tell", Place::local, nullptr, trusted, false},
      {"the own user, when only others are trusted", Place::local, &self, {stranger}, false},
      {"anyone, when nobody is trusted", Place::local, &self, {}, false},
      {"a peer on another machine", Place::remote, nullptr, trusted, true},
      {"a peer on another machine, whoever is trusted", Place::remote, nullptr, {}, true},
      {"a peer that cannot be placed", Place::unknown, nullptr, trusted, false},
  };
  for (const auto& c : cases) {
    const PeerFinding peer{c.place, c.owner ? std::optional(*c.owner) : std::nullopt};
    EXPECT_EQ(admits(peer, c.trusted), c.admitted) << c.what;
  }
}

TEST(PeerOwnerTest, LoopbackAndUnroutableAddressesArePlacedWithoutTraffic) {
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},         {"127.9.9.9", true},  {"::1", true},
      {"::ffff:127.0.0.1", true},  {"192.0.2.7", false}, {"2001:db8::7", false},
      {"::ffff:192.0.2.7", false},  // documentation ranges
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalAddress(asio::ip::make_address(c.address)), c.local) << c.address;
}

// A connection from a client socket to a listener of this process, both made
// here: the other end of the client is owned by this process's user, whether
// or not the listener has accepted it yet.
TEST(PeerOwnerTest, OwnListenersPeerIsFoundBeforeAndAfterAccept) {
  const struct {
    const char* listenOn;
    const char* connectTo;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},  // a v6 client socket reaching an IPv4 listener
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listenOn) + " <- " + c.connectTo);
    asio::io_context io;
    tcp::acceptor acceptor(io, at(c.listenOn, 0));
    const tcp::endpoint target = at(c.connectTo, acceptor.local_endpoint().port());
    tcp::socket client(io);
    client.open(target.protocol());
    if (target.address().is_v6()) client.set_option(asio::ip::v6_only(false));
    client.connect(target);
    const tcp::endpoint local = client.local_endpoint();
    const tcp::endpoint remote = client.remote_endpoint();

    EXPECT_EQ(describe(findPeer(local, remote)), describe({Place::local, currentUser()})) << "not accepted yet";
    tcp::socket accepted = acceptor.accept();
    EXPECT_EQ(describe(findPeer(local, remote)), describe({Place::local, currentUser()})) << "accepted";
  }
}

TEST(PeerOwnerTest, OtherUsersListenersPeerIsFoundBeforeAndAfterAccept) {
  QF_NEED_OTHER_USER();
  const OtherUserServer::User nobody = OtherUserServer::nobody();
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepted" : "left in the listen queue");
    OtherUserServer server(nobody, accepts);
    ASSERT_TRUE(server.started());
    expectPeerFoundOwnedBy(server, "127.0.0.1", accepts, nobody.uid);
  }
}

TEST(PeerOwnerTest, NoSocketIsAnUntoldOwnerOnLoopbackAndARemotePeerElsewhere) {
  // A port that refuses: nothing holds the other end, and on loopback that
  // can only be a peer of this machine whose owner cannot be told.
  const qf::testing::ClosedPort closed;
  const qf::testing::ClosedPort unused;
  EXPECT_EQ(describe(findPeer(at("127.0.0.1", unused.port()), at("127.0.0.1", closed.port()))),
            describe({Place::local, std::nullopt}));
  // Addresses of no machine here (no traffic: these are only values).
  EXPECT_EQ(describe(findPeer(at("192.0.2.1", 40000), at("192.0.2.7", 8078))), describe({Place::remote, std::nullopt}));
  EXPECT_EQ(describe(findPeer(at("2001:db8::1", 40000), at("2001:db8::7", 8078))),
            describe({Place::remote, std::nullopt}));
}

// The kernel knows the owner of a peer on any of this machine's addresses,
// not only on loopback: here a second address on `lo` of a private network,
// reached directly and as a mapped IPv4 address, with nobody's listener on
// every IPv4 address.
TEST(PeerOwnerTest, APeerOnAnotherAddressOfThisMachineIsFoundWithItsOwner) {
  QF_NEED_OTHER_USER();
  QF_IN_PRIVATE_NETWORK({{kOwnAddress}, ""});
  EXPECT_EQ(isLocalAddress(asio::ip::make_address(kOwnAddress)), true);
  EXPECT_EQ(isLocalAddress(asio::ip::make_address("::ffff:10.213.0.1")), true);
  EXPECT_EQ(isLocalAddress(asio::ip::make_address("10.213.0.2")), false);
  const OtherUserServer::User nobody = OtherUserServer::nobody();
  for (const char* target : {kOwnAddress, "::ffff:10.213.0.1"}) {
    for (bool accepts : {false, true}) {
      SCOPED_TRACE(std::string(target) + (accepts ? ", accepted" : ", left in the listen queue"));
      OtherUserServer server(nobody, "0.0.0.0", 0, accepts);
      ASSERT_TRUE(server.started());
      expectPeerFoundOwnedBy(server, target, accepts, nobody.uid);
    }
  }
}

}  // namespace
}  // namespace qf
