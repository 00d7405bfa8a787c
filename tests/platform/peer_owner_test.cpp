#include "platform/peer_owner.h"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "support/other_user_server.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qf::testing::OtherUserServer;

tcp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TEST(PeerOwnerTest, LoopbackIsTheLoopbackNetInEitherFamily) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},          {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.1.2.3", true},     {"0.0.0.0", false},
      {"128.0.0.1", false},       {"192.0.2.7", false},           {"::", false},
      {"::2", false},             {"::ffff:192.0.2.7", false},    {"::127.0.0.1", false},  // v4-compatible, not mapped
      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

// A connection from a client socket to a listener of this process, both made
// here: the other end of the client is owned by this process's user, whether
// or not the listener has accepted it yet.
TEST(PeerOwnerTest, OwnListenersPeerIsOwnedByThisUserBeforeAndAfterAccept) {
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

    EXPECT_EQ(peerOwner(local, remote), currentUserId()) << "not accepted yet";
    tcp::socket accepted = acceptor.accept();
    EXPECT_EQ(peerOwner(local, remote), currentUserId()) << "accepted";
  }
}

TEST(PeerOwnerTest, OtherUsersListenersPeerIsOwnedByThatUserBeforeAndAfterAccept) {
  QF_NEED_OTHER_USER();
  const OtherUserServer::User nobody = OtherUserServer::nobody();
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepted" : "left in the listen queue");
    OtherUserServer server(nobody, accepts);
    ASSERT_TRUE(server.started());
    asio::io_context io;
    tcp::socket client(io);
    client.connect(at("127.0.0.1", server.port()));
    if (accepts) {
      const auto tally = server.waitUntil([](const OtherUserServer::Tally& t) { return t.accepted == 1; });
      ASSERT_TRUE(tally);
      ASSERT_EQ(tally->accepted, 1u);
    }
    EXPECT_EQ(peerOwner(client.local_endpoint(), client.remote_endpoint()), nobody.uid);
    EXPECT_FALSE(admitsPeer(client.local_endpoint(), client.remote_endpoint(), {currentUserId(), kRootUserId}));
    EXPECT_TRUE(admitsPeer(client.local_endpoint(), client.remote_endpoint(), {nobody.uid}));
  }
}

TEST(PeerOwnerTest, AdmitsOnlyTrustedOwnersOnLoopbackAndWhatCannotBeCheckedElsewhere) {
  asio::io_context io;
  tcp::acceptor acceptor(io, at("127.0.0.1", 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const tcp::endpoint local = client.local_endpoint();
  const tcp::endpoint remote = client.remote_endpoint();
  const UserId self = currentUserId();
  const UserId stranger = self + 4242;

  EXPECT_TRUE(admitsPeer(local, remote, {self}));
  EXPECT_TRUE(admitsPeer(local, remote, {stranger, self}));
  EXPECT_FALSE(admitsPeer(local, remote, {stranger}));
  EXPECT_FALSE(admitsPeer(local, remote, {}));

  // No socket at all on a port that refuses: the owner cannot be told, and
  // on loopback that refuses the peer whoever is trusted.
  const qf::testing::ClosedPort closed;
  const qf::testing::ClosedPort unused;
  const tcp::endpoint nowhere = at("127.0.0.1", closed.port());
  const tcp::endpoint from = at("127.0.0.1", unused.port());
  EXPECT_EQ(peerOwner(from, nowhere), std::nullopt);
  EXPECT_FALSE(admitsPeer(from, nowhere, {self, kRootUserId, stranger}));

  // Off loopback there is nothing to ask (no traffic: these are only values).
  EXPECT_TRUE(admitsPeer(at("192.0.2.1", 40000), at("192.0.2.7", 8078), {}));
  EXPECT_TRUE(admitsPeer(at("2001:db8::1", 40000), at("2001:db8::7", 8078), {}));
}

}  // namespace
}  // namespace qf
