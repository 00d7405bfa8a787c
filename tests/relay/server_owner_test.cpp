// Whose companion server the link sends to: on this machine, whichever of its
// addresses the server is reached on, only a server of this process's user,
// of root, or of the user QF_EXT_SERVER_USER names (the rule itself is judged
// in peer_owner_test). Any other user's listener on the port gets not one
// byte, and the address fails as one that refuses: the next address of the
// name is tried, and a message that finds no other fails as on a port that
// refuses.
#include "relay/relay_link.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "link_rig.h"
#include "relay/relay_config.h"
#include "support/other_user_server.h"
#include "support/private_network.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

RelayConfig configFor(const std::string& host, std::uint16_t port,
                      std::map<std::string, std::string, std::less<>> variables = {}) {
  variables["QF_EXT_HOST"] = host;
  variables["QF_EXT_PORT"] = std::to_string(port);
  return readRelayConfig(ProcessEnvironment(std::move(variables)));
}

constexpr const char* kSecret = R"({"token":"s3cr3t"})";
constexpr const char* kPoll = "{\"t\":\"poll\"}\n";

// This machine's own network address is as local as 127.0.0.1, and anyone on
// it can listen there. Here that address is a second one on `lo` of a private
// network, with nobody's listener on every IPv4 address. Each message that
// meets the stranger fails as on a port that refuses (counted, retried once,
// three in a row open the give-up period), unless the stranger is named as
// the companion's user.
TEST(ServerOwnerTest, AnotherUsersListenerGetsNothingAndFailsLikeARefusedPortUnlessNamed) {
  QF_NEED_OTHER_USER();
  QF_IN_PRIVATE_NETWORK({{"10.213.0.1"}, ""});
  OtherUserServer stranger(OtherUserServer::nobody(), "0.0.0.0", 0);
  ASSERT_TRUE(stranger.started());
  const ClosedPort refused;
  const std::string line = std::string(kSecret) + "\n";
  const struct {
    const char* name;
    const char* host;
    std::uint16_t port;
    bool named;  // QF_EXT_SERVER_USER=nobody
  } cases[] = {
      {"a port that refuses", "127.0.0.1", refused.port(), false},
      {"nobody's listener on loopback", "127.0.0.1", stranger.port(), false},
      {"nobody's listener on another address of this machine", "10.213.0.1", stranger.port(), false},
      {"the same, reached as a mapped IPv4 address", "::ffff:10.213.0.1", stranger.port(), false},
      {"nobody's listener on another address, named", "10.213.0.1", stranger.port(), true},
      {"the same, reached as a mapped IPv4 address, named", "::ffff:10.213.0.1", stranger.port(), true},
  };
  std::uint64_t strangerConnections = 0;
  std::uint64_t servedBytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUptimeClock clock;
    std::map<std::string, std::string, std::less<>> variables;
    if (c.named) variables["QF_EXT_SERVER_USER"] = "nobody";
    auto link = QFRelayLinkTestPeer::make(configFor(c.host, c.port, variables), clock);
    if (c.named) {
      EXPECT_EQ(QFRelayLinkTestPeer::send(*link, line), jsonValue(kSecret));
      EXPECT_TRUE(QFRelayLinkTestPeer::snapshot(*link).conn);
      strangerConnections += 1;
      servedBytes += line.size();
      continue;
    }
    for (std::int64_t call = 1; call <= 3; ++call) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(QFRelayLinkTestPeer::send(*link, line), failure("connect-failed"));
      // Judged as soon as connected, not at the end of the connect wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
      const auto s = QFRelayLinkTestPeer::snapshot(*link);
      EXPECT_EQ(s.remakes, call);  // the dead retry does not count
      EXPECT_EQ(s.giveUp, call == 3);
      EXPECT_FALSE(s.conn);
      EXPECT_TRUE(s.bufs.empty());
    }
    if (c.port == stranger.port()) strangerConnections += 6;  // each message tried twice
  }
  // Every connection the stranger accepted ended (the links are gone), and
  // only the named ones got the line.
  const auto tally = stranger.waitUntil([&](const OtherUserServer::Tally& t) {
    return t.accepted == strangerConnections && t.bytes == servedBytes && t.open == 0;
  });
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->accepted, strangerConnections);
  EXPECT_EQ(tally->bytes, servedBytes);
  EXPECT_EQ(tally->open, 0u);
}

// A name with several addresses (`localhost` is ::1 and 127.0.0.1 on many
// systems): a stranger listening on the first must not hide the user's own
// server on the next. Here a private network names both in its hosts file.
TEST(ServerOwnerTest, AnotherUsersListenerOnANamesFirstAddressDoesNotHideTheOwnServerOnTheNext) {
  QF_NEED_OTHER_USER();
  QF_IN_PRIVATE_NETWORK({{}, "::1 qf-companion.test\n127.0.0.1 qf-companion.test\n"});
  {
    // What this test stands on: the system's resolver gives the stranger's address first.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    std::vector<std::string> order;
    for (const auto& r : resolver.resolve("qf-companion.test", "8078"))
      order.push_back(r.endpoint().address().to_string());
    ASSERT_EQ(order, (std::vector<std::string>{"::1", "127.0.0.1"}));
  }
  FakeCompanion own;  // 127.0.0.1
  OtherUserServer stranger(OtherUserServer::nobody(), "::1", own.port());
  ASSERT_TRUE(stranger.started());

  FakeUptimeClock clock;
  auto link = QFRelayLinkTestPeer::make(configFor("qf-companion.test", own.port()), clock);
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, std::string(kSecret) + "\n"), jsonValue(kSecret));
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, "{\"n\":2}\n"), jsonValue("{\"n\":2}"));
  EXPECT_EQ(own.connectionCount(), 1u);  // one connection, kept and reused
  EXPECT_EQ(own.lines(0), (std::vector<std::string>{kSecret, "{\"n\":2}"}));
  const auto s = QFRelayLinkTestPeer::snapshot(*link);
  EXPECT_TRUE(s.conn);
  EXPECT_EQ(s.remakes, 0);
  // The stranger was reached first, and judged: it got nothing.
  const auto tally = stranger.waitForEnded(1);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->accepted, 1u);
  EXPECT_EQ(tally->bytes, 0u);
}

// The owner look-up can take a while when the kernel is slow to answer (each
// netlink exchange may wait 0.5 s). The connect wait still ends at 3 s, with
// the connection cancelled: a look-up still under way holds nothing the
// cancel needs, and the connection it judged never carries a byte.
TEST(ServerOwnerTest, TheConnectWaitEndsAtThreeSecondsWhileTheOwnerLookUpStalls) {
  FakeCompanion server;
  FakeUptimeClock clock;
  auto lookingUp = std::make_shared<Gate>();
  auto answer = std::make_shared<Gate>();
  NWParameters params;
  params.peerCheck = [lookingUp, answer](const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote,
                                         const std::vector<UserIdentity>& trusted) {
    lookingUp->open();
    answer->wait(nullptr, 30s);
    return admitsPeer(local, remote, trusted);
  };
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", server.port(), clock, kMaxReplyBuffer, params);
  auto reply = std::async(std::launch::async, [link] { return QFRelayLinkTestPeer::send(*link, kPoll); });
  ASSERT_TRUE(lookingUp->wait(nullptr, 10s));
  ASSERT_TRUE(clock.awaitSleepers(1));  // the connect wait
  clock.advance(3s);
  const bool ended = reply.wait_for(10s) == std::future_status::ready;
  answer->open();
  ASSERT_TRUE(ended) << "the connect wait outlasted its 3 s while the owner look-up stalled";
  EXPECT_EQ(reply.get(), failure("connect-failed"));
  EXPECT_EQ(QFRelayLinkTestPeer::snapshot(*link).remakes, 1);
  EXPECT_TRUE(server.waitForClientClose(0));
  EXPECT_EQ(server.bytesReceived(0), 0u);
  EXPECT_EQ(server.connectionCount(), 1u);  // a poll: no retry
}

}  // namespace
}  // namespace qf::testing
