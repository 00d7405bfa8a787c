// The owner check on a connection's peer, as the kernel tells owners, and
// why a connection waits: a peer of an untrusted owner, each cause of a
// failed connect in a network of the test's own, and a refused peer among a
// name's addresses.
// Linux only: Windows under wine names no socket's owner.
#include "platform/nw_connection.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "nw_connection_rig.h"
#include "platform/dispatch_queue.h"
#include "support/private_network.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

using State = NWConnection::State;
TEST_F(NWConnectionTest, LoopbackPeerOfAnUntrustedOwnerReportsWaitingAndGetsNothing) {
  start(NWParameters{{UserIdentity("a stranger")}});  // strangers only
  ASSERT_TRUE(log.waitFor(State::waiting));
  const SendProbe sent = sendOnce(*c, "{\"secret\":1}\n");
  ASSERT_TRUE(sent.await());
  EXPECT_TRUE(sendFailed(sent));  // never ready, nothing to write on

  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer);                             // it did connect: the peer was judged, not unreachable
  EXPECT_EQ(peer->readSome(5s), std::string());  // the end of the stream, and not one byte
  c->cancel();
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(log.states(), (std::vector<State>{State::preparing, State::waiting, State::cancelled}));

  StateLog trustedLog;
  auto trusted = startConnection("127.0.0.1", listener.port(), trustedLog, NWParameters{{currentUser()}});
  EXPECT_TRUE(trustedLog.waitFor(State::ready));
  trusted->cancel();
}

// The waiting state's error says why the connection did not become ready,
// for the log: one cause for each way a connect fails, and the owner of a
// listener the parameters do not trust. In a network of the test's own, where
// names come from its hosts file alone and no address but loopback routes.
TEST(NWConnectionTargetTest, WaitingSaysWhyTheConnectionIsNotReady) {
  QF_IN_PRIVATE_NETWORK({{}, "127.0.0.1 qf-companion.test\n"});
  const ClosedPort closed;
  Listener listener;
  NWParameters strangersOnly;
  strangersOnly.trustedPeerOwners = {UserIdentity("a stranger")};
  const struct {
    const char* what;
    std::string host;
    std::uint16_t port;
    NWParameters parameters;
    ConnectCause cause;
    std::optional<UserIdentity> owner;
  } cases[] = {
      {"a port nothing listens on", "127.0.0.1", closed.port(), {}, ConnectCause::refused, std::nullopt},
      {"a name the hosts file lacks",
       "qf-nowhere.invalid",
       closed.port(),
       {},
       ConnectCause::nameNotFound,
       std::nullopt},
      {"an empty host", "", closed.port(), {}, ConnectCause::nameNotFound, std::nullopt},
      {"an address with no route", "192.0.2.1", 8078, {}, ConnectCause::unreachable, std::nullopt},
      {"a listener of a user not trusted", "qf-companion.test", listener.port(), strangersOnly,
       ConnectCause::untrustedListener, currentUser()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateLog log;
    auto connection = startConnection(c.host, c.port, log, c.parameters);
    ASSERT_TRUE(log.waitFor(State::waiting));
    const std::vector<std::optional<NWError>> errors = log.wholeErrors();
    ASSERT_EQ(errors.size(), 2u);  // preparing, then waiting
    ASSERT_TRUE(errors[1]);
    EXPECT_EQ(errors[1]->cause, c.cause) << connectCauseName(errors[1]->cause);
    EXPECT_EQ(errors[1]->listenerOwner, c.owner);
    connection->cancel();
  }
}

// A name's addresses are tried in the resolver's order, and a peer the
// owner check refuses is that address failing: the next one is tried, and
// when none is left the connection waits with the refusal as its error, not
// a connect error of an address after it. A private network names both
// loopback addresses.
TEST(NWConnectionTargetTest, ARefusedPeerFailsOnlyItsAddressAndTheNextOneIsTried) {
  QF_IN_PRIVATE_NETWORK({{}, "::1 qf-companion.test\n127.0.0.1 qf-companion.test\n"});
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  auto listenOn = [&io](const char* address, std::uint16_t port) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address(address), port);
    acceptor.open(at.protocol());
    if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(at);
    acceptor.listen();
    return acceptor;
  };
  tcp::acceptor both4 = listenOn("127.0.0.1", 0);
  const std::uint16_t both = both4.local_endpoint().port();
  tcp::acceptor both6 = listenOn("::1", both);
  tcp::acceptor only6 = listenOn("::1", 0);  // nothing here listens on its port on 127.0.0.1
  const std::uint16_t first = only6.local_endpoint().port();

  const std::error_code untrusted = std::make_error_code(std::errc::permission_denied);
  const struct {
    const char* what;
    std::uint16_t port;
    std::set<std::string> refused;
    State outcome;
  } cases[] = {
      {"the first address's peer refused", both, {"::1"}, State::ready},
      {"every address's peer refused", both, {"::1", "127.0.0.1"}, State::waiting},
      {"the first address's peer refused, the next refusing to connect", first, {"::1"}, State::waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto judged = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    NWParameters parameters;
    parameters.peerCheck = [judged, refused = c.refused](const tcp::endpoint&, const tcp::endpoint& remote,
                                                         const std::vector<UserIdentity>&) {
      std::lock_guard<std::mutex> g(judged->first);
      judged->second.push_back(remote.address().to_string());
      return refused.count(remote.address().to_string()) == 0;
    };
    StateLog log;
    auto connection = startConnection("qf-companion.test", c.port, log, parameters);
    ASSERT_TRUE(log.waitFor(c.outcome));
    const std::vector<State> states = log.states();
    ASSERT_EQ(states, (std::vector<State>{State::preparing, c.outcome}));
    if (c.outcome == State::waiting) {
      EXPECT_EQ(log.errors().back(), untrusted);
    }
    {
      std::lock_guard<std::mutex> g(judged->first);
      const std::vector<std::string> tried =
          c.port == both ? std::vector<std::string>{"::1", "127.0.0.1"} : std::vector<std::string>{"::1"};
      EXPECT_EQ(judged->second, tried);
    }
    connection->cancel();
  }
}

}  // namespace
}  // namespace qf::testing
