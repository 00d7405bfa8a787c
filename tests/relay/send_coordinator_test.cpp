// The send coordinator against a scripted companion: reuse of the shared
// connection, retirement and the single retry, polls, the give-up period and
// nested calls.
#include "relay/relay_link.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_rig.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

constexpr std::uint64_t kGiveUpNs = 600'000'000'000;
// The trailing newline ends the message; the server records lines without it. A poll whose first
// reply is dead gets no retry, so outside an exchange in progress each such send costs one
// connection and adds one to remakes. Later tests use it to bring the count to an exact value.
constexpr const char* kPoll = "{\"t\":\"poll\"}\n";

// With no script pushed the rig's server echoes each line, so the expected reply is always the
// message itself.
TEST(SendCoordinatorTest, ReusesOneConnectionForSequentialMessages) {
  LinkRig rig;
  std::optional<NWConnection::Identity> shared;
  for (int i = 0; i < 5; ++i) {
    const std::string message = "{\"n\":" + std::to_string(i) + "}";
    EXPECT_EQ(rig.send(message + "\n"), jsonValue(message));
    const auto s = rig.state();
    ASSERT_TRUE(s.conn);
    // The identity from the first message is the reference for the other four, so a connection
    // replaced between messages would show up here as well as in the server's count.
    if (i == 0) shared = s.conn;
    EXPECT_EQ(s.conn, shared) << "message " << i;
    EXPECT_FALSE(s.inFlight);
    EXPECT_EQ(s.remakes, 0);
    EXPECT_FALSE(s.giveUp);
    // The reply consumed everything: an empty entry, not a missing one.
    EXPECT_EQ(s.bufs, (std::map<NWConnection::Identity, std::string>{{*shared, ""}}));
  }
  EXPECT_EQ(rig.server.connectionCount(), 1u);
  EXPECT_EQ(rig.server.lines(0),
            (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"}));
  EXPECT_FALSE(rig.server.closedByClient(0));
}

TEST(SendCoordinatorTest, DeadFirstReplyRetiresTheConnectionAndRetriesOnceOnANewOne) {
  struct Case {
    const char* name;
    Script first;
    // Tells whether the client's close can be observed. In the last two cases the server ends the
    // connection itself, so there is no client close to wait for.
    bool serverKeepsItOpen;
  };
  const Case cases[] = {
      {"server reply with a dead reason", replyWith(kServerSaysClosed), true},
      {"\"ok\":true with a dead reason", replyWith(R"({"ok":true,"reason":"no-reply"})"), true},
      {"end of stream", closeWithoutReply(), false},
      {"reset", resetWithoutReply(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig;
    // A pushed script serves one new connection only. The first exchange gets the dead ending, and
    // the retry's connection falls back to the echo.
    rig.server.pushScript(c.first);
    EXPECT_EQ(rig.send("{\"q\":1}\n"), jsonValue("{\"q\":1}"));
    EXPECT_EQ(rig.server.connectionCount(), 2u);
    EXPECT_EQ(rig.server.lines(0), std::vector<std::string>{"{\"q\":1}"});
    // The retry sends the same line again in full, so the companion can receive one message twice,
    // once on each connection.
    EXPECT_EQ(rig.server.lines(1), std::vector<std::string>{"{\"q\":1}"});
    if (c.serverKeepsItOpen) {
      EXPECT_TRUE(rig.server.waitForClientClose(0));
    }
    auto s = rig.state();
    ASSERT_TRUE(s.conn);  // the retry's connection is now the shared one
    // The dead first reply raised the count to 1, and the live retry set it back to 0.
    EXPECT_EQ(s.remakes, 0);
    EXPECT_FALSE(s.inFlight);
    EXPECT_EQ(s.bufs.size(), 1u);
    EXPECT_EQ(s.bufs.count(*s.conn), 1u);

    // A second message shows that the retry's connection is really reused: the total stays at 2
    // and connection 1 has now seen both lines.
    EXPECT_EQ(rig.send("{\"q\":2}\n"), jsonValue("{\"q\":2}"));
    EXPECT_EQ(rig.server.connectionCount(), 2u);
    EXPECT_EQ(rig.server.lines(1).size(), 2u);
  }
}

TEST(SendCoordinatorTest, DeadRetryIsReturnedAndCountsOnce) {
  // The script given to the rig is the default for every connection, so the first attempt and the
  // retry both meet a dead reply.
  LinkRig rig(replyWith(kServerSaysClosed));
  // The second dead reply is handed to the caller as it is. There is no third attempt, which the
  // connection count of 2 confirms.
  EXPECT_EQ(rig.send("{\"q\":1}\n"), jsonValue(kServerSaysClosed));
  EXPECT_EQ(rig.server.connectionCount(), 2u);
  EXPECT_TRUE(rig.server.waitForClientClose(0));
  EXPECT_TRUE(rig.server.waitForClientClose(1));
  const auto s = rig.state();
  EXPECT_FALSE(s.conn);
  // One, not two: the dead first reply counts and the dead retry does not.
  EXPECT_EQ(s.remakes, 1);
  EXPECT_FALSE(s.giveUp);
  EXPECT_TRUE(s.bufs.empty());
  EXPECT_FALSE(s.inFlight);
}

TEST(SendCoordinatorTest, ConnectionClosedAfterItsReplyServesOneMoreMessageOnlyByRetry) {
  // The reply comes with the end of the stream; the connection still reads
  // ready, so the next message finds it dead only by using it.
  struct Case {
    const char* line;
    // This and the fields below are what is expected after the second message, the one that meets
    // the ended connection.
    Value reply;
    std::size_t connections;
    std::int64_t remakes;
    bool shared;
  };
  const Case cases[] = {
      {"{\"n\":2}\n", jsonValue("{\"n\":2}"), 2, 0, true},
      {kPoll, failure("closed"), 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LinkRig rig;
    rig.server.pushScript(replyThenClose(R"({"first":true})"));
    EXPECT_EQ(rig.send("{\"n\":1}\n"), jsonValue(R"({"first":true})"));
    // The end of the stream behind the reply goes unnoticed at this point, so the link still holds
    // the connection as shared.
    EXPECT_TRUE(rig.state().conn);
    // The ordinary line fails on the old connection, is echoed on a second one and leaves that one
    // shared with remakes at 0. The poll gets the failure itself: still one connection, remakes at
    // 1 and nothing shared.
    EXPECT_EQ(rig.send(c.line), c.reply);
    EXPECT_EQ(rig.server.connectionCount(), c.connections);
    const auto s = rig.state();
    EXPECT_EQ(s.remakes, c.remakes);
    EXPECT_EQ(s.conn.has_value(), c.shared);
  }
}

// The cases behave like a search for the exact bytes of the mark anywhere in the line, not like a
// lookup in parsed JSON. That is why a nested dictionary matches, while a space beside the colon,
// another letter case or escaped quotes do not.
TEST(SendCoordinatorTest, OnlyTheExactPollMarkSkipsTheRetry) {
  struct Case {
    const char* line;
    bool poll;
  };
  const Case cases[] = {
      {R"({"t":"poll"})", true},
      {R"({"id":7,"t":"poll","x":[1]})", true},
      {R"({"x":{"t":"poll"}})", true},  // nested dictionary
      {R"({"t":"poll","t2":"polling"})", true},
      {R"({"t":"polling"})", false},
      {R"({"t":"poll "})", false},
      {R"({"t":"Poll"})", false},
      {R"({"T":"poll"})", false},
      {R"({"t": "poll"})", false},
      {R"({"t" :"poll"})", false},
      {R"({"xt":"poll"})", false},
      {R"({"t":"xpoll"})", false},
      {R"({"poll":"t"})", false},
      {R"({"a":["t","poll"]})", false},
      {R"({"s":"\"t\":\"poll\""})", false},  // escaped inside a string
      {R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every connection answers dead, so the number of connections alone tells the outcome: 1 means
    // the retry was skipped, 2 means it was made.
    LinkRig rig(replyWith(kServerSaysClosed));
    EXPECT_EQ(rig.send(std::string(c.line) + "\n"), jsonValue(kServerSaysClosed));
    EXPECT_EQ(rig.server.connectionCount(), c.poll ? 1u : 2u);
    const auto s = rig.state();
    EXPECT_EQ(s.remakes, 1);  // a dead first reply counts, retried or not
    EXPECT_FALSE(s.conn);
  }
}

// The reason has to be a string at the top level and equal to one of the three texts, with no
// trimming or change of case. The value of ok plays no part: a reply with ok true can be dead and
// one with ok false can be live.
TEST(SendCoordinatorTest, OnlyThreeReasonTextsMeanADeadConnection) {
  struct Case {
    const char* reply;
    bool dead;
  };
  const Case cases[] = {
      {R"({"reason":"closed"})", true},
      {R"({"ok":true,"reason":"closed"})", true},
      {R"({"ok":false,"reason":"no-reply"})", true},
      {R"({"ok":true,"reason":"connect-failed","extra":[1]})", true},
      {R"({"ok":false,"reason":"bad-message"})", false},
      {R"({"ok":false,"reason":"busy"})", false},
      {R"({"ok":false})", false},
      {R"({"ok":true,"data":{"reason":"closed"}})", false},
      {R"({})", false},
      {R"({"reason":""})", false},
      {R"({"reason":"Closed"})", false},
      {R"({"reason":"closed "})", false},
      {R"({"reason":"no_reply"})", false},
      {R"({"reason":3})", false},
      {R"({"reason":true})", false},
      {R"({"reason":null})", false},
      {R"({"reason":["closed"]})", false},
      {R"({"reason":{"closed":1}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LinkRig rig;
    rig.server.pushScript(replyWith(c.reply));
    const Value reply = rig.send("{\"q\":1}\n");
    // Dead: retried, and the echo of the retry comes back. Live: passed on unchanged.
    EXPECT_EQ(reply, c.dead ? jsonValue("{\"q\":1}") : jsonValue(c.reply));
    EXPECT_EQ(rig.server.connectionCount(), c.dead ? 2u : 1u);
    const auto s = rig.state();
    // Zero on both paths: a live first reply adds nothing, and a dead one is counted and then
    // cleared by the echoed retry.
    EXPECT_EQ(s.remakes, 0);
    EXPECT_TRUE(s.conn);  // a live first reply keeps the connection shared
  }
}

// A reply line is the reply whatever the length of its numbers' exponents:
// one that reads as 0 is passed on, and one beyond what JSON can carry is the
// reply too (the host answers it with reply-not-json); neither is taken for
// no reply and sent again.
TEST(SendCoordinatorTest, AReplyWithAnExponentOfAnyLengthIsTheReplyAndTheMessageGoesOnce) {
  struct Case {
    const char* reply;
    bool holdable;
  };
  const Case cases[] = {
      {R"({"ok":true,"n":0e2147483648})", true},
      {R"({"ok":true,"n":1e-2147483649})", true},
      {R"({"ok":true,"n":1e2147483648})", false},
      {R"({"ok":true,"n":1e400})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LinkRig rig;
    rig.server.pushScript(replyWith(c.reply));
    std::future<Value> reply = rig.sendAsync("{\"q\":1}\n");
    // A reply not taken leaves the send waiting on the fake clock: moving it
    // ends the send, with whatever came of it, rather than the test.
    for (int i = 0; i < 4 && reply.wait_for(i == 0 ? 10s : 1s) != std::future_status::ready; ++i) {
      rig.clock.advance(5s);
    }
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    const Value got = reply.get();
    const auto text = got.jsonText();
    ASSERT_TRUE(text) << ::testing::PrintToString(got);
    EXPECT_EQ(text->holdable, c.holdable) << text->text;
    if (c.holdable) {
      EXPECT_EQ(got.find("n"), Value::number(0)) << text->text;
    }
    EXPECT_EQ(rig.server.connectionCount(), 1u);
    EXPECT_EQ(rig.server.lines(0), std::vector<std::string>{"{\"q\":1}"});
  }
}

TEST(SendCoordinatorTest, AConnectionThatNeverAnswersIsGivenUpAfterThreeSeconds) {
  const UnansweredPort silent;
  FakeUptimeClock clock;
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", silent.port(), clock);
  // A poll is sent because it is not retried, so the call contains a single connect wait. An
  // ordinary line would start a second one after the first ran out.
  auto reply = std::async(std::launch::async, [&] { return QFRelayLinkTestPeer::send(*link, "{\"t\":\"poll\"}\n"); });
  // The clock may move only once the send is asleep on it; otherwise the advances below would not
  // be measured from the start of the wait.
  ASSERT_TRUE(clock.awaitSleepers(1));  // the connect wait
  clock.advance(3s - 1ns);
  // The fake clock is one nanosecond short of the limit. The 100 ms here are real time, which
  // gives a wait that ends too early the chance to show itself.
  EXPECT_NE(reply.wait_for(100ms), std::future_status::ready) << "ended before its 3 s";
  clock.advance(1ns);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), failure("connect-failed"));
  const auto s = QFRelayLinkTestPeer::snapshot(*link);
  EXPECT_FALSE(s.conn);
  EXPECT_EQ(s.remakes, 1);
}

TEST(SendCoordinatorTest, TheConnectWaitRunsOnTheRealClock) {
  const UnansweredPort silent;
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", silent.port(), UptimeClock::system());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, "{\"t\":\"poll\"}\n"), failure("connect-failed"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of tolerance under the 3 s wait, and the upper one leaves room
  // for a slow machine.
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 7s);
}

TEST(SendCoordinatorTest, ClosedPortGivesConnectFailedAtOnceAndCountsOncePerMessage) {
  FakeUptimeClock clock;
  const ClosedPort closed;
  // Nothing advances this clock, so the connect wait cannot end by time. Each send returns only
  // because the refusal itself ends the wait.
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", closed.port(), clock);
  for (std::int64_t call = 1; call <= 3; ++call) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QFRelayLinkTestPeer::send(*link, "{\"n\":1}\n"), failure("connect-failed"));
    // Refused connections end the connect wait early (two of them per message).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
    const auto s = QFRelayLinkTestPeer::snapshot(*link);
    EXPECT_EQ(s.remakes, call);  // the dead retry does not count
    EXPECT_EQ(s.giveUp, call == 3);
    // The third counted message sets giveUpAt to the clock's reading, which is still the start
    // value. Before that it stays 0.
    EXPECT_EQ(s.giveUpAt, call == 3 ? FakeUptimeClock::kStartNs : 0u);
    EXPECT_FALSE(s.conn);
    EXPECT_TRUE(s.bufs.empty());
  }
}

TEST(SendCoordinatorTest, ThreeDeadFirstRepliesStartTheGiveUpPeriodAndMoreExtendIt) {
  LinkRig rig(replyWith(kServerSaysClosed));
  for (std::int64_t call = 1; call <= 3; ++call) {
    EXPECT_EQ(rig.send(kPoll), jsonValue(kServerSaysClosed));
    const auto s = rig.state();
    EXPECT_EQ(s.remakes, call);
    EXPECT_EQ(s.giveUp, call == 3);
  }
  const std::uint64_t opened = rig.clock.nowNs();
  EXPECT_EQ(rig.state().giveUpAt, opened);

  rig.clock.advance(5'000'000'000);
  rig.send(kPoll);
  auto s = rig.state();
  EXPECT_EQ(s.remakes, 4);
  EXPECT_TRUE(s.giveUp);
  EXPECT_EQ(s.giveUpAt, opened + 5'000'000'000);  // extended

  // In the give-up period every message has a connection of its own, closed after
  // use, and a live reply does not end the give-up period.
  rig.server.setDefaultScript(echo());
  rig.clock.advance(5'000'000'000);
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = rig.server.connectionCount();
    EXPECT_EQ(rig.send("{\"live\":1}\n"), jsonValue("{\"live\":1}"));
    EXPECT_EQ(rig.server.connectionCount(), before + 1);
    EXPECT_TRUE(rig.server.waitForClientClose(before));
    s = rig.state();
    EXPECT_TRUE(s.giveUp);
    EXPECT_EQ(s.remakes, 0);
    EXPECT_EQ(s.giveUpAt, opened + 5'000'000'000);
    EXPECT_FALSE(s.conn);
    EXPECT_TRUE(s.bufs.empty());
  }
}

TEST(SendCoordinatorTest, GiveUpPeriodEndsForTheFirstMessageAtLeast600SecondsAfterItWasSet) {
  struct Case {
    std::int64_t sinceNs;  // from giveUpAt to the message's entry
    bool open;
  };
  const Case cases[] = {
      {1, true},
      {static_cast<std::int64_t>(kGiveUpNs) - 1, true},
      {static_cast<std::int64_t>(kGiveUpNs), false},
      {static_cast<std::int64_t>(kGiveUpNs) + 1, false},
      {-1, false},  // a clock reading before giveUpAt ends it as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceNs);
    LinkRig rig(replyWith(kServerSaysClosed));
    for (int i = 0; i < 3; ++i) rig.send(kPoll);
    const std::uint64_t opened = rig.clock.nowNs();
    ASSERT_TRUE(rig.state().giveUp);

    rig.server.setDefaultScript(echo());
    const std::uint64_t now = opened + static_cast<std::uint64_t>(c.sinceNs);
    rig.clock.set(now);
    EXPECT_EQ(rig.send("{\"n\":1}\n"), jsonValue("{\"n\":1}"));
    const auto s = rig.state();
    EXPECT_EQ(s.giveUp, c.open);
    EXPECT_EQ(s.remakes, 0);
    EXPECT_EQ(s.giveUpAt, c.open ? opened : now);
    EXPECT_EQ(s.conn.has_value(), !c.open);  // after the give-up period the message owns the shared connection
  }
}

TEST(SendCoordinatorTest, GiveUpPeriodStartedByAnOwnersFirstReplyEndsOnItsLiveRetryWhichStaysPrivate) {
  LinkRig rig(replyWith(kServerSaysClosed));
  rig.send(kPoll);
  rig.send(kPoll);
  ASSERT_EQ(rig.state().remakes, 2);
  rig.server.setDefaultScript(echo());
  rig.server.pushScript(replyWith(kServerSaysClosed));  // connection 2: first exchange

  EXPECT_EQ(rig.send("{\"n\":3}\n"), jsonValue("{\"n\":3}"));
  auto s = rig.state();
  EXPECT_FALSE(s.giveUp);
  EXPECT_EQ(s.remakes, 0);
  EXPECT_EQ(s.giveUpAt, rig.clock.nowNs());  // when it opened
  EXPECT_FALSE(s.conn);                      // the retry's connection was not kept
  EXPECT_TRUE(s.bufs.empty());
  EXPECT_EQ(rig.server.connectionCount(), 4u);
  EXPECT_TRUE(rig.server.waitForClientClose(3));

  // The give-up period is closed: the next message keeps its connection.
  EXPECT_EQ(rig.send("{\"n\":4}\n"), jsonValue("{\"n\":4}"));
  EXPECT_TRUE(rig.state().conn);
  EXPECT_EQ(rig.send("{\"n\":5}\n"), jsonValue("{\"n\":5}"));
  EXPECT_EQ(rig.server.connectionCount(), 5u);
}

TEST(SendCoordinatorTest, NestedMessagesRunOnPrivateConnectionsAndLeaveTheSharedOneAlone) {
  LinkRig rig;
  auto gate = std::make_shared<Gate>();
  rig.server.pushScript(gatedEcho(gate));               // 0: the first message, held
  rig.server.pushScript(echo());                        // 1: nested, live
  rig.server.pushScript(replyWith(kServerSaysClosed));  // 2: nested, dead
  rig.server.pushScript(replyWith(kServerSaysClosed));  // 3: its retry, dead too

  auto first = rig.sendAsync("{\"first\":1}\n");
  ASSERT_TRUE(rig.server.waitForLines(0, 1));
  const auto during = rig.state();
  ASSERT_TRUE(during.conn);
  EXPECT_TRUE(during.inFlight);

  EXPECT_EQ(rig.send("{\"second\":1}\n"), jsonValue("{\"second\":1}"));
  auto s = rig.state();
  EXPECT_EQ(s.conn, during.conn);
  EXPECT_TRUE(s.inFlight);
  EXPECT_TRUE(rig.server.waitForClientClose(1));  // private: closed after its live reply
  EXPECT_EQ(s.bufs.size(), 0u);                   // the held exchange has read nothing yet

  EXPECT_EQ(rig.send("{\"third\":1}\n"), jsonValue(kServerSaysClosed));
  s = rig.state();
  EXPECT_EQ(s.conn, during.conn);  // even a dead reply leaves it alone
  EXPECT_TRUE(s.inFlight);
  EXPECT_EQ(s.remakes, 1);  // but it counts
  EXPECT_TRUE(rig.server.waitForClientClose(2));
  EXPECT_TRUE(rig.server.waitForClientClose(3));

  gate->open();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), jsonValue("{\"first\":1}"));
  s = rig.state();
  EXPECT_EQ(s.conn, during.conn);
  EXPECT_FALSE(s.inFlight);
  EXPECT_EQ(s.remakes, 0);
  EXPECT_FALSE(rig.server.closedByClient(0));
}

TEST(SendCoordinatorTest, NestedDeadRepliesCanStartTheGiveUpPeriodAndTheOwnersLiveReplyEndsIt) {
  LinkRig rig(replyWith(kServerSaysClosed));
  rig.send(kPoll);
  rig.send(kPoll);
  auto gate = std::make_shared<Gate>();
  rig.server.pushScript(gatedEcho(gate));  // 2: the owner's message, held

  auto owner = rig.sendAsync("{\"owner\":1}\n");
  ASSERT_TRUE(rig.server.waitForLines(2, 1));
  EXPECT_EQ(rig.send(kPoll), jsonValue(kServerSaysClosed));  // nested, on connection 3
  auto s = rig.state();
  EXPECT_EQ(s.remakes, 3);
  EXPECT_TRUE(s.giveUp);
  EXPECT_TRUE(s.conn);
  EXPECT_TRUE(s.inFlight);

  gate->open();
  ASSERT_EQ(owner.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(owner.get(), jsonValue("{\"owner\":1}"));
  s = rig.state();
  EXPECT_FALSE(s.giveUp);
  EXPECT_EQ(s.remakes, 0);
  EXPECT_TRUE(s.conn);
  EXPECT_FALSE(s.inFlight);
}

TEST(SendCoordinatorTest, MessageEnteringTheGiveUpPeriodRetiresTheSharedConnection) {
  // The only way to have both: nested messages whose dead replies open
  // the give-up period after the owner has finished with a live reply.
  LinkRig rig;
  auto ownerGate = std::make_shared<Gate>();
  auto othersGate = std::make_shared<Gate>();
  rig.server.pushScript(gatedEcho(ownerGate));                                                   // 0
  for (int i = 0; i < 3; ++i) rig.server.pushScript(gatedReply(othersGate, kServerSaysClosed));  // 1-3

  auto owner = rig.sendAsync("{\"owner\":1}\n");
  ASSERT_TRUE(rig.server.waitForLines(0, 1));
  std::vector<std::future<Value>> others;
  for (std::size_t i = 1; i <= 3; ++i) {
    others.push_back(rig.sendAsync(kPoll));
    ASSERT_TRUE(rig.server.waitForLines(i, 1));
  }
  ownerGate->open();
  ASSERT_EQ(owner.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(owner.get(), jsonValue("{\"owner\":1}"));
  auto s = rig.state();
  const auto shared = s.conn;
  ASSERT_TRUE(shared);
  EXPECT_FALSE(s.inFlight);  // cleared by the owner, though the others still run

  othersGate->open();
  for (auto& other : others) {
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), jsonValue(kServerSaysClosed));
  }
  s = rig.state();
  EXPECT_TRUE(s.giveUp);
  EXPECT_EQ(s.conn, shared);
  EXPECT_EQ(s.bufs.count(*shared), 1u);

  EXPECT_EQ(rig.send("{\"n\":1}\n"), jsonValue("{\"n\":1}"));
  EXPECT_TRUE(rig.server.waitForClientClose(0));  // retired at entry
  EXPECT_EQ(rig.server.connectionCount(), 5u);
  EXPECT_TRUE(rig.server.waitForClientClose(4));  // its own connection, closed after use
  s = rig.state();
  EXPECT_FALSE(s.conn);
  EXPECT_TRUE(s.giveUp);
  EXPECT_TRUE(s.bufs.empty());
}

TEST(SendCoordinatorTest, CompanionRestartCostsOneRetryAndAnOutageCountsPerMessage) {
  LinkRig rig;
  EXPECT_EQ(rig.send("{\"n\":1}\n"), jsonValue("{\"n\":1}"));

  rig.server.stop();  // the shared connection is closed under the link
  // The first attempt fails on the closed shared connection and the retry is refused, so the
  // caller sees the retry's failure. The message as a whole adds one to remakes.
  EXPECT_EQ(rig.send("{\"n\":2}\n"), failure("connect-failed"));
  auto s = rig.state();
  EXPECT_EQ(s.remakes, 1);
  EXPECT_FALSE(s.conn);

  rig.server.restart();
  EXPECT_EQ(rig.send("{\"n\":3}\n"), jsonValue("{\"n\":3}"));
  EXPECT_EQ(rig.send("{\"n\":4}\n"), jsonValue("{\"n\":4}"));
  s = rig.state();
  EXPECT_EQ(s.remakes, 0);
  EXPECT_TRUE(s.conn);
  // The server's numbering runs on across a restart: connection 0 is from before the stop, and
  // messages 3 and 4 share connection 1.
  EXPECT_EQ(rig.server.connectionCount(), 2u);
  EXPECT_EQ(rig.server.lines(1), (std::vector<std::string>{"{\"n\":3}", "{\"n\":4}"}));

  // Stopped under a connection in use: the retry lands on the restarted server.
  rig.server.stop();
  rig.server.restart();
  EXPECT_EQ(rig.send("{\"n\":5}\n"), jsonValue("{\"n\":5}"));
  // The attempt on the old connection fails and the retry makes the third one. Its live reply
  // returns the count to 0, so a restart between messages leaves no trace in remakes.
  EXPECT_EQ(rig.server.connectionCount(), 3u);
  EXPECT_EQ(rig.state().remakes, 0);
}

TEST(SendCoordinatorTest, NestedMessagesEachGetTheirOwnReply) {
  LinkRig rig;
  std::vector<std::future<Value>> replies;
  for (int i = 0; i < 8; ++i) replies.push_back(rig.sendAsync("{\"id\":" + std::to_string(i) + "}\n"));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(replies[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(replies[i].get(), jsonValue("{\"id\":" + std::to_string(i) + "}"));
  }
  const auto s = rig.state();
  EXPECT_FALSE(s.inFlight);
  EXPECT_EQ(s.remakes, 0);
  ASSERT_TRUE(s.conn);
  // Only the shared connection keeps an entry; private ones were dropped.
  EXPECT_EQ(s.bufs.size(), 1u);
  EXPECT_EQ(s.bufs.count(*s.conn), 1u);
}

// A companion that answers a line holding "dead" as a dead connection, and
// echoes the others.
Response echoUnlessDead(const std::string& line) {
  return Response().write(line.find("dead") != std::string::npos ? std::string(kServerSaysClosed) + "\n" : line + "\n");
}

// Spares: private connections a link made to keep them holds open between
// nested messages. Each case holds an owner's message on the shared
// connection, so that every other message is nested.
struct HeldOwner {
  explicit HeldOwner(LinkRig& rig) {
    // Connection 0: the first line waits for the gate.
    rig.server.pushScript([gate = gate](const std::string& line, std::size_t index) {
      return index == 0 ? Response().waitFor(gate).write(line + "\n") : echoUnlessDead(line);
    });
    reply = rig.sendAsync("{\"owner\":1}\n");
    EXPECT_TRUE(rig.server.waitForLines(0, 1));
  }
  void release() {
    gate->open();
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reply.get(), jsonValue("{\"owner\":1}"));
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::future<Value> reply;
};

std::string numbered(const char* key, int i) { return "{\"" + std::string(key) + "\":" + std::to_string(i) + "}"; }

// Sends `count` nested messages at once, {"nested":0} and on, each on a
// connection of its own (1, 2, ...) whose pushed script waits for `gate`;
// then opens the gate and takes each echo. Once answered, their connections
// are what the link may keep as spares.
void answerNestedAtOnce(LinkRig& rig, Gate& gate, int count) {
  std::vector<std::future<Value>> replies;
  for (int i = 0; i < count; ++i) {
    replies.push_back(rig.sendAsync(numbered("nested", i) + "\n"));
    ASSERT_TRUE(rig.server.waitForLines(static_cast<std::size_t>(1 + i), 1));
  }
  gate.open();
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(replies[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(replies[i].get(), jsonValue(numbered("nested", i)));
  }
}

// Nested messages one after another: without spares (the default) each has a
// connection of its own, closed after its reply; with them the first one's
// connection is kept and carries the rest. The shared connection is the
// owner's either way.
TEST(SendCoordinatorTest, NestedMessagesGoOnASpareConnectionOnlyWhenTheLinkKeepsSpares) {
  struct Case {
    std::size_t spares;
    std::size_t connections;  // the owner's and the nested messages'
  };
  const Case cases[] = {{0, 4}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spares);
    LinkRig rig(echo(), c.spares);
    HeldOwner owner(rig);
    const auto shared = rig.state().conn;
    ASSERT_TRUE(shared);
    std::vector<std::string> nested;
    for (int i = 0; i < 3; ++i) {
      nested.push_back(numbered("nested", i));
      EXPECT_EQ(rig.send(nested.back() + "\n"), jsonValue(nested.back()));
      const auto s = rig.state();
      EXPECT_EQ(s.conn, shared);
      EXPECT_TRUE(s.inFlight);
      if (c.spares == 0) {
        EXPECT_TRUE(s.spares.empty());
        EXPECT_TRUE(rig.server.waitForClientClose(1 + i));
        EXPECT_TRUE(s.bufs.empty());  // the held owner's reader has nothing yet
      } else {
        ASSERT_EQ(s.spares.size(), 1u);
        EXPECT_NE(s.spares[0], *shared);
        EXPECT_EQ(s.bufs, (std::map<NWConnection::Identity, std::string>{{s.spares[0], ""}}));
      }
    }
    EXPECT_EQ(rig.server.connectionCount(), c.connections);
    if (c.spares > 0) {
      EXPECT_EQ(rig.server.lines(1), nested);
      EXPECT_FALSE(rig.server.closedByClient(1));
    }
    owner.release();
    const auto s = rig.state();
    EXPECT_EQ(s.conn, shared);
    EXPECT_FALSE(s.inFlight);
    EXPECT_EQ(s.remakes, 0);
  }
}

// Nested messages at once need a connection each; once answered, as many as
// the link keeps stay open and the others are closed.
TEST(SendCoordinatorTest, SparesAreKeptUpToTheirNumberAndTheRestClosed) {
  constexpr std::size_t kSpares = 2;
  constexpr int kNested = 4;
  LinkRig rig(echo(), kSpares);
  HeldOwner owner(rig);
  const auto nestedGate = std::make_shared<Gate>();
  for (int i = 0; i < kNested; ++i) rig.server.pushScript(gatedEcho(nestedGate));
  ASSERT_NO_FATAL_FAILURE(answerNestedAtOnce(rig, *nestedGate, kNested));
  const auto closedNested = [&] {
    std::size_t closed = 0;
    for (std::size_t i = 1; i <= kNested; ++i) closed += rig.server.closedByClient(i) ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(waitUntil([&] { return closedNested() == kNested - kSpares; }));
  auto s = rig.state();
  EXPECT_EQ(s.spares.size(), kSpares);
  for (const NWConnection::Identity spare : s.spares) EXPECT_EQ(s.bufs.count(spare), 1u);
  EXPECT_EQ(s.bufs.size(), kSpares);

  // The next nested messages take the spares, and make no connection.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.send(numbered("again", i) + "\n"), jsonValue(numbered("again", i)));
  }
  EXPECT_EQ(rig.server.connectionCount(), 1u + kNested);
  EXPECT_EQ(closedNested(), kNested - kSpares);
  owner.release();
}

// While the link gives up, nothing survives between messages: the spares
// are retired as the give-up period opens, and a nested message's
// connection is not kept.
TEST(SendCoordinatorTest, TheGiveUpPeriodRetiresTheSparesAndKeepsNone) {
  LinkRig rig([](const std::string& line, std::size_t) { return echoUnlessDead(line); }, 4);
  {
    HeldOwner owner(rig);
    const auto nestedGate = std::make_shared<Gate>();
    for (int i = 0; i < 2; ++i) rig.server.pushScript(gatedEcho(nestedGate));  // connections 1 and 2
    ASSERT_NO_FATAL_FAILURE(answerNestedAtOnce(rig, *nestedGate, 2));
    ASSERT_EQ(rig.state().spares.size(), 2u);
    owner.release();
  }
  // Three dead first replies in a row, on the shared connection and then on
  // new ones (connections 3 and 4): polls, so never retried.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.send("{\"t\":\"poll\",\"dead\":1}\n"), jsonValue(kServerSaysClosed));
  auto s = rig.state();
  ASSERT_TRUE(s.giveUp);
  EXPECT_TRUE(s.spares.empty());
  EXPECT_TRUE(s.bufs.empty());
  EXPECT_TRUE(rig.server.waitForClientClose(1));
  EXPECT_TRUE(rig.server.waitForClientClose(2));

  // A message held on a connection of its own (5), and one nested in it (6).
  const auto gate = std::make_shared<Gate>();
  rig.server.pushScript(gatedEcho(gate));
  auto held = rig.sendAsync("{\"held\":1}\n");
  ASSERT_TRUE(rig.server.waitForLines(5, 1));
  EXPECT_EQ(rig.send("{\"nested\":3}\n"), jsonValue("{\"nested\":3}"));
  EXPECT_TRUE(rig.server.waitForClientClose(6));
  gate->open();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), jsonValue("{\"held\":1}"));
  s = rig.state();
  EXPECT_TRUE(s.giveUp);
  EXPECT_TRUE(s.spares.empty());
  EXPECT_FALSE(s.conn);
  EXPECT_TRUE(rig.server.waitForClientClose(5));
}

// Two spares (connections 1 and 2) that still read ready, though the
// companion closed each right after its one answer.
void keepSparesTheCompanionCloses(LinkRig& rig) {
  const auto nestedGate = std::make_shared<Gate>();
  for (int i = 0; i < 2; ++i) {
    rig.server.pushScript([nestedGate](const std::string& line, std::size_t) {
      return Response().waitFor(nestedGate).write(line + "\n").close();
    });
  }
  ASSERT_NO_FATAL_FAILURE(answerNestedAtOnce(rig, *nestedGate, 2));
  ASSERT_EQ(rig.state().spares.size(), 2u);
}

// A spare still reads ready after the companion has closed it: the message
// that takes it finds it dead by its reply. That spare and the others with it
// are retired (cancelled, their buffers gone), and the message goes once more
// on a new connection, which is kept in their place.
TEST(SendCoordinatorTest, ASpareThatProvesDeadIsRetiredWithTheOthersAndTheMessageRetried) {
  LinkRig rig(echo(), 4);
  HeldOwner owner(rig);
  ASSERT_NO_FATAL_FAILURE(keepSparesTheCompanionCloses(rig));
  const auto before = rig.state();

  EXPECT_EQ(rig.send("{\"nested\":3}\n"), jsonValue("{\"nested\":3}"));
  EXPECT_EQ(rig.server.connectionCount(), 4u);  // the retry's
  EXPECT_EQ(rig.server.lines(3), std::vector<std::string>{"{\"nested\":3}"});
  const auto after = rig.state();
  ASSERT_EQ(after.spares.size(), 1u);
  for (const NWConnection::Identity dead : before.spares) {
    EXPECT_NE(after.spares[0], dead);
    EXPECT_EQ(after.bufs.count(dead), 0u);
  }
  EXPECT_EQ(after.remakes, 0);  // the dead first reply counted, the live retry cleared it

  // The retry's connection is the spare now.
  EXPECT_EQ(rig.send("{\"nested\":4}\n"), jsonValue("{\"nested\":4}"));
  EXPECT_EQ(rig.server.connectionCount(), 4u);
  EXPECT_EQ(rig.server.lines(3), (std::vector<std::string>{"{\"nested\":3}", "{\"nested\":4}"}));
  owner.release();
}

// A nested poll is never sent on a spare: a spare may have been closed by the
// companion while it was idle, and a poll that finds it dead is not sent
// again. It gets a connection of its own, and the spares stay as they were.
TEST(SendCoordinatorTest, ANestedPollGoesOnANewConnectionWhileSparesAreKept) {
  LinkRig rig(echo(), 4);
  HeldOwner owner(rig);
  ASSERT_NO_FATAL_FAILURE(keepSparesTheCompanionCloses(rig));
  const auto before = rig.state();

  const std::string poll = R"({"t":"poll","nested":3})";
  EXPECT_EQ(rig.send(poll + "\n"), jsonValue(poll));
  EXPECT_EQ(rig.server.connectionCount(), 4u);
  EXPECT_EQ(rig.server.lines(3), std::vector<std::string>{poll});
  const auto after = rig.state();
  for (const NWConnection::Identity spare : before.spares) {
    EXPECT_NE(std::find(after.spares.begin(), after.spares.end(), spare), after.spares.end());
  }
  EXPECT_EQ(after.remakes, 0);
  owner.release();
}

}  // namespace
}  // namespace qf::testing
