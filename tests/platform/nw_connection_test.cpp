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
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

using State = NWConnection::State;

TEST_F(NWConnectionReadyTest, BecomesReadyOnAListeningPortAndReportsStatesInOrderOffThread) {
  EXPECT_EQ(c->state(), State::ready);
  c->cancel();
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(log.states(), (std::vector<State>{State::preparing, State::ready, State::cancelled}));
  for (auto id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(NWConnectionReadyTest, AConnectionLetGoWithoutCancelClosesItsSocket) {
  c.reset();
  ASSERT_TRUE(log.waitReleased());
  EXPECT_EQ(peer.readSome(5s), "");  // the end of the stream, not a timeout
}

TEST_F(NWConnectionTest, ClosedPortReportsWaitingQuickly) {
  const auto start = std::chrono::steady_clock::now();
  const ClosedPort closed;
  c = startConnection("127.0.0.1", closed.port(), log);
  ASSERT_TRUE(log.waitFor(State::waiting));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(c->state(), State::waiting);
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST(NWConnectionTargetTest, EmptyHostAndPortZeroNeverBecomeReady) {
  for (auto [host, port] : {std::pair<std::string, std::uint16_t>{"", 8078}, {"127.0.0.1", 0}}) {
    StateLog log;
    auto c = startConnection(host, port, log);
    EXPECT_EQ(c->host(), host);
    EXPECT_EQ(c->port(), port);
    ASSERT_TRUE(log.waitFor(State::waiting)) << "host '" << host << "' port " << port;
    EXPECT_NE(c->state(), State::ready);
    c->cancel();
  }
}

TEST_F(NWConnectionTest, ResolvesHostNames) {
  c = startConnection("localhost", listener.port(), log);
  // localhost may resolve to ::1 first; the IPv4 listener is then reached on the next address.
  ASSERT_TRUE(log.waitFor(State::ready, 10s));

  StateLog bad;
  auto unresolvable = startConnection("no-such-host.invalid", listener.port(), bad);
  ASSERT_TRUE(bad.waitFor(State::waiting, 10s));
  unresolvable->cancel();
}

TEST_F(NWConnectionReadyTest, SendThenReceiveRoundTrip) {
  const SendProbe sent = sendOnce(*c, "{\"a\":1}\n");
  EXPECT_EQ(peer.readLine(5s), "{\"a\":1}\n");

  const ReceiveProbe got = receiveOnce(*c);
  ASSERT_TRUE(peer.writeAll("reply\n"));
  ASSERT_TRUE(got.await());
  const Received r = received(got);
  EXPECT_EQ(r.content, "reply\n");
  EXPECT_FALSE(r.isComplete);
  EXPECT_FALSE(r.error);
  EXPECT_NE(got.thread(), std::this_thread::get_id());
  ASSERT_TRUE(sent.await());
  EXPECT_FALSE(sendFailed(sent));
  // A written send's completion comes no later than the connection's next event, and first.
  EXPECT_LT(sent.order(), got.order());
}

TEST_F(NWConnectionReadyTest, EverySendCompletionRunsEvenWhenNothingElseHappens) {
  const SendProbe first = sendOnce(*c, "one\n");
  const SendProbe second = sendOnce(*c, std::string(4 * 1024 * 1024, 'x'));  // more than the socket takes at once
  auto big = std::async(std::launch::async, [&] { return peer.readExactly(4 + 4 * 1024 * 1024, 10s).size(); });
  EXPECT_EQ(big.get(), 4u + 4 * 1024 * 1024);
  c->cancel();
  ASSERT_TRUE(first.await());
  ASSERT_TRUE(second.await());
  EXPECT_FALSE(sendFailed(first));
  EXPECT_FALSE(sendFailed(second));
}

// A shared content is written from where it stands, in as many pieces as the
// socket takes, and may be sent again: every byte arrives, in order.
TEST_F(NWConnectionReadyTest, SharedContentIsWrittenWholeInOrderAndMayBeSentAgain) {
  std::string pattern(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const auto shared = std::make_shared<const std::string>(pattern);
  SendProbe first;
  SendProbe between;
  SendProbe again;
  c->send(shared, true, first.completion());
  c->send(std::string("|"), true, between.completion());
  c->send(shared, true, again.completion());
  const std::string expected = pattern + "|" + pattern;
  auto got = std::async(std::launch::async, [&] { return peer.readExactly(expected.size(), 10s); });
  EXPECT_TRUE(got.get() == expected);
  c->cancel();
  for (const SendProbe* probe : {&first, &between, &again}) {
    ASSERT_TRUE(probe->await());
    EXPECT_FALSE(sendFailed(*probe));
  }
}

// How the bytes split depends on how they arrive; the exact split (the first
// receive takes maximumLength, the next one the rest) is NWDelivery's table.
TEST_F(NWConnectionReadyTest, ReceiveHonoursMaximumLength) {
  ASSERT_TRUE(peer.writeAll("abcdef"));
  std::string content;
  int receives = 0;
  while (content.size() < 6 && receives < 6) {
    const ReceiveProbe got = receiveOnce(*c, 4);
    ASSERT_TRUE(got.await());
    const Received r = received(got);
    ASSERT_FALSE(r.error);
    ASSERT_FALSE(r.isComplete);
    ASSERT_TRUE(r.content);
    EXPECT_GE(r.content->size(), 1u);
    EXPECT_LE(r.content->size(), 4u);
    content += *r.content;
    ++receives;
  }
  EXPECT_EQ(content, "abcdef");
  EXPECT_GE(receives, 2);
}

TEST_F(NWConnectionReadyTest, PeerCloseGivesIsCompleteAndStaysReady) {
  ASSERT_TRUE(peer.writeAll("last\n"));
  peer.close();

  std::string content;
  Received r;
  for (int i = 0; i < 10 && !r.isComplete; ++i) {
    const ReceiveProbe got = receiveOnce(*c);
    ASSERT_TRUE(got.await());
    r = received(got);
    content += r.content.value_or("");
    ASSERT_FALSE(r.error);
  }
  EXPECT_TRUE(r.isComplete);
  EXPECT_EQ(content, "last\n");
  EXPECT_EQ(c->state(), State::ready);

  // The end of the stream is reported again to a later receive.
  const ReceiveProbe again = receiveOnce(*c);
  ASSERT_TRUE(again.await());
  EXPECT_TRUE(received(again).isComplete);
}

TEST_F(NWConnectionReadyTest, ResetAfterReadyReportsFailed) {
  peer.setLingerZero();
  peer.close();  // RST

  // The failure is reported ahead of the receive that meets it.
  auto statesThen = std::make_shared<std::vector<State>>();
  const ReceiveProbe got = receiveOnce(*c, 65536, [statesThen, log = log]() mutable { *statesThen = log.states(); });
  ASSERT_TRUE(got.await());
  EXPECT_TRUE(received(got).error);
  EXPECT_EQ(*statesThen, (std::vector<State>{State::preparing, State::ready, State::failed}));
  ASSERT_TRUE(log.waitFor(State::failed));
  EXPECT_EQ(c->state(), State::failed);
  c->cancel();  // harmless after failure, and final
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST_F(NWConnectionReadyTest, CancelCompletesAPendingReceiveWithAnError) {
  // Nothing to read: it waits (NWDelivery's table holds that rule).
  const ReceiveProbe pending = receiveOnce(*c);
  EXPECT_FALSE(pending.ran());
  c->cancel();
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
  ASSERT_TRUE(pending.await());
  const Received r = received(pending);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.content && !r.content->empty());
  ASSERT_TRUE(log.waitFor(State::cancelled));

  // The peer sees the connection closed.
  auto eof = peer.readSome(5s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());

  // Sends and receives after cancel complete with an error rather than hang.
  const SendProbe sent = sendOnce(*c, "x");
  ASSERT_TRUE(sent.await());
  EXPECT_TRUE(sendFailed(sent));
  const ReceiveProbe late = receiveOnce(*c);
  ASSERT_TRUE(late.await());
  EXPECT_TRUE(received(late).error);

  // Once released, the connection has made every report it ever will:
  // cancelled came once, for both calls.
  c.reset();
  ASSERT_TRUE(log.waitReleased());
  EXPECT_EQ(log.states(), (std::vector<State>{State::preparing, State::ready, State::cancelled}));
}

TEST_F(NWConnectionTest, CancelBeforeReadyStopsConnecting) {
  // To a listener, so that a connection that went ahead would become ready.
  c = NWConnection::make("127.0.0.1", listener.port());
  c->setStateUpdateHandler(log.handler());
  EXPECT_EQ(c->state(), State::setup);  // nothing happens before start()
  c->cancel();
  c->start(DispatchQueue::global());
  EXPECT_EQ(c->state(), State::cancelled);
  // Released, it has run whatever start() set going: nothing was reported.
  c.reset();
  ASSERT_TRUE(log.waitReleased());
  EXPECT_EQ(log.states(), std::vector<State>{});
}

TEST(NWConnectionIdentityTest, IdentitiesAreNeverReused) {
  std::vector<NWConnection::Identity> seen;
  for (int i = 0; i < 100; ++i) {
    auto c = NWConnection::make("127.0.0.1", 1);  // each one freed before the next is made
    seen.push_back(c->identity());
  }
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

}  // namespace
}  // namespace qf::testing
