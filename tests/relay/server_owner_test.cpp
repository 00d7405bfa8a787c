// Whose companion server the link sends to: on loopback, only a server of
// this process's user, of root, or of the user QF_EXT_SERVER_USER names. Any
// other user's listener on the port gets not one byte, and the message fails
// as it would on a port that refuses.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_rig.h"
#include "relay/relay_config.h"
#include "support/other_user_server.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

RelayConfig configFor(std::uint16_t port, std::map<std::string, std::string, std::less<>> variables = {}) {
  variables["QF_EXT_HOST"] = "127.0.0.1";
  variables["QF_EXT_PORT"] = std::to_string(port);
  return readRelayConfig(ProcessEnvironment(std::move(variables)));
}

constexpr const char* kSecret = R"({"token":"s3cr3t"})";

TEST(ServerOwnerTest, AnotherUsersListenerGetsNothingAndFailsLikeARefusedPort) {
  QF_NEED_OTHER_USER();
  OtherUserServer stranger(OtherUserServer::nobody());
  ASSERT_TRUE(stranger.started());
  const ClosedPort refused;
  const struct {
    const char* name;
    std::uint16_t port;
  } cases[] = {{"a port that refuses", refused.port()}, {"nobody's listener", stranger.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUptimeClock clock;
    auto link = QFRelayLinkTestPeer::make(configFor(c.port), clock);
    for (std::int64_t call = 1; call <= 3; ++call) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(QFRelayLinkTestPeer::send(*link, std::string(kSecret) + "\n"), failure("connect-failed"));
      // Judged as soon as connected, not at the end of the connect wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
      const auto s = QFRelayLinkTestPeer::snapshot(*link);
      EXPECT_EQ(s.remakes, call);  // the dead retry does not count
      EXPECT_EQ(s.giveUp, call == 3);
      EXPECT_FALSE(s.conn);
      EXPECT_TRUE(s.bufs.empty());
    }
  }
  // Every message was tried twice, and each connection ended unused.
  const auto tally = stranger.waitForEnded(6);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->accepted, 6u);
  EXPECT_EQ(tally->bytes, 0u);
  EXPECT_EQ(tally->open, 0u);
}

TEST(ServerOwnerTest, TheNamedServerUsersListenerIsServed) {
  QF_NEED_OTHER_USER();
  const OtherUserServer::User nobody = OtherUserServer::nobody();
  for (const std::string& named : {std::string("nobody"), std::to_string(nobody.uid)}) {
    SCOPED_TRACE("QF_EXT_SERVER_USER=" + named);
    OtherUserServer server(nobody);
    ASSERT_TRUE(server.started());
    FakeUptimeClock clock;
    auto link = QFRelayLinkTestPeer::make(configFor(server.port(), {{"QF_EXT_SERVER_USER", named}}), clock);
    EXPECT_EQ(QFRelayLinkTestPeer::send(*link, std::string(kSecret) + "\n"), jsonValue(kSecret));
    EXPECT_EQ(QFRelayLinkTestPeer::send(*link, "{\"n\":2}\n"), jsonValue("{\"n\":2}"));
    const auto s = QFRelayLinkTestPeer::snapshot(*link);
    EXPECT_TRUE(s.conn);  // kept and reused like any good connection
    EXPECT_EQ(s.remakes, 0);
    const auto tally = server.tally();
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->accepted, 1u);
    EXPECT_EQ(tally->bytes, std::string(kSecret).size() + 1 + std::string("{\"n\":2}").size() + 1);
  }
}

// Needs no other user: this process's own server, trusted or not.
TEST(ServerOwnerTest, OwnServerIsServedUnlessItsOwnerIsLeftOutOfTheTrustedUsers) {
  FakeCompanion server;
  FakeUptimeClock clock;
  auto link = QFRelayLinkTestPeer::make(configFor(server.port()), clock);
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, std::string(kSecret) + "\n"), jsonValue(kSecret));
  EXPECT_EQ(server.lines(0), std::vector<std::string>{kSecret});

  RelayConfig strangersOnly = configFor(server.port());
  strangersOnly.trustedServerUsers = {currentUserId() + 4242};
  auto untrusting = QFRelayLinkTestPeer::make(strangersOnly, clock);
  EXPECT_EQ(QFRelayLinkTestPeer::send(*untrusting, std::string(kSecret) + "\n"), failure("connect-failed"));
  ASSERT_TRUE(server.waitForConnections(3));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(server.waitForClientClose(i)) << "connection " << i;
    EXPECT_EQ(server.bytesReceived(i), 0u) << "connection " << i;
  }
  EXPECT_EQ(QFRelayLinkTestPeer::snapshot(*untrusting).remakes, 1);
}

}  // namespace
}  // namespace qf::testing
