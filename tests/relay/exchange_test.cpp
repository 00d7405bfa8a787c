// One exchange and its reply reader, seen through send() against a scripted
// companion: the reply wait, the ways a connection ends, and how reply lines
// are cut from what arrives. Most cases use polls, so that the reply of the
// one exchange comes back unretried.
#include "relay/relay_link.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_rig.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

constexpr const char* kPoll = "{\"t\":\"poll\"}\n";

// The shared connection's entry in bufs, while the link has one.
std::optional<std::string> sharedBuffer(LinkRig& rig) {
  const auto s = rig.state();
  if (!s.conn) return std::nullopt;
  auto it = s.bufs.find(*s.conn);
  if (it == s.bufs.end()) return std::nullopt;
  return it->second;
}

TEST(ExchangeTest, NoReplyAfterFourSecondsAndTheLateRestIsDropped) {
  LinkRig rig;
  auto rest = std::make_shared<Gate>();
  rig.server.pushScript([rest](const std::string&, std::size_t) {
    return Response().write("{\"late\":").waitFor(rest).write("true}\n");
  });
  auto reply = rig.sendAsync(kPoll);
  // The first bytes wait in the connection's entry, and the exchange waits.
  ASSERT_TRUE(waitUntil([&] { return sharedBuffer(rig) == "{\"late\":"; }));
  const auto connection = rig.state().conn;
  ASSERT_TRUE(rig.clock.awaitSleepers(1));

  rig.clock.advance(4s - 1ns);
  EXPECT_NE(reply.wait_for(100ms), std::future_status::ready) << "ended before its 4 s";
  rig.clock.advance(1ns);
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), failure("no-reply"));

  auto s = rig.state();
  EXPECT_FALSE(s.conn);
  EXPECT_EQ(s.remakes, 1);
  EXPECT_TRUE(s.bufs.empty());
  rest->open();                                   // the rest of the reply comes late
  EXPECT_TRUE(rig.server.waitForClientClose(0));  // retired
  EXPECT_EQ(rig.server.connectionCount(), 1u);    // a poll: no retry

  // Whatever the retired connection's last completion brought, no entry for
  // it comes back, and the next message is served on its own.
  EXPECT_EQ(rig.send("{\"next\":1}\n"), jsonValue("{\"next\":1}"));
  s = rig.state();
  EXPECT_EQ(s.bufs.count(*connection), 0u);
  EXPECT_EQ(s.bufs.size(), 1u);
}

// The reply reader takes the link's lock around each update of a buffer, and
// another thread may hold it for longer than a reply wait (a send in its
// connect wait). A reply that meets the lock held still leaves the wait to
// end at its deadline with "no-reply", as when the reader runs on the queue,
// and is taken from the buffer once the lock is free.
TEST(ExchangeTest, AReplyThatMeetsTheLinksLockHeldLeavesTheWaitToEndAtFourSeconds) {
  LinkRig rig;
  auto written = std::make_shared<Gate>();
  rig.server.pushScript(
      [written](const std::string& line, std::size_t) { return Response().write(line + "\n").open(written); });
  const auto c = QFRelayLinkTestPeer::makeConn(*rig.link);
  ASSERT_EQ(c->state(), NWConnection::State::ready);
  std::future<Value> reply;
  bool ended = false;
  {
    QFRelayLinkTestPeer::LockHold held(*rig.link);
    reply = std::async(std::launch::async, [&rig, c] { return QFRelayLinkTestPeer::exchange(*rig.link, c, kPoll); });
    ASSERT_TRUE(written->wait(nullptr, 10s));
    // The reply has reached the client and been read, so its completion has
    // met the held lock before the clock moves.
    ASSERT_TRUE(waitUntil([&] {
      const auto q = loopbackQueues(rig.server.port());
      return q && q->connections == 1 && q->unacknowledged == 0 && q->unread == 0;
    }));
    ASSERT_TRUE(rig.clock.awaitSleepers(1));
    rig.clock.advance(4s - 1ns);
    EXPECT_NE(reply.wait_for(100ms), std::future_status::ready) << "ended before its 4 s";
    rig.clock.advance(1ns);
    ended = reply.wait_for(10s) == std::future_status::ready;
  }
  ASSERT_TRUE(ended) << "the reply wait outlasted its deadline while the link's lock was held";
  EXPECT_EQ(reply.get(), failure("no-reply"));
  // Once the lock is free the late completion takes its line, as on the queue.
  EXPECT_TRUE(waitUntil([&] {
    const auto s = rig.state();
    const auto entry = s.bufs.find(c->identity());
    return entry != s.bufs.end() && entry->second.empty();
  }));
  c->cancel();
}

TEST(ExchangeTest, TheReplyWaitRunsOnTheRealClock) {
  FakeCompanion server(neverReply());
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", server.port(), UptimeClock::system());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, kPoll), failure("no-reply"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 3900ms);
  EXPECT_LT(elapsed, 8s);
}

TEST(ExchangeTest, EndOfStreamOrBrokenConnectionGivesClosed) {
  struct Case {
    const char* name;
    Script script;
    bool servedBefore;  // one message answered before the connection goes
  };
  const Case cases[] = {
      {"closed before replying", closeWithoutReply(), false},
      {"reset before replying", resetWithoutReply(), false},
      {"closed after the previous reply", replyThenClose("{}"), true},
      {"reset after the previous reply", replyThenReset("{}"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRig rig(c.script);
    if (c.servedBefore) {
      EXPECT_EQ(rig.send("{\"n\":0}\n"), jsonValue("{}"));
    }
    EXPECT_EQ(rig.send(kPoll), failure("closed"));
    EXPECT_FALSE(rig.state().conn);
    EXPECT_EQ(rig.state().remakes, 1);
  }
}

TEST(ExchangeTest, ReplyFollowedByEndOfStreamIsTheReply) {
  LinkRig rig(replyThenClose(R"({"ok":true,"bye":1})"));
  EXPECT_EQ(rig.send(kPoll), jsonValue(R"({"ok":true,"bye":1})"));
  EXPECT_EQ(rig.state().remakes, 0);
}

TEST(ExchangeTest, ExtraLineAnswersTheNextRequestAndRepliesLagBehind) {
  LinkRig rig(twoLinesPerRequest());
  EXPECT_EQ(rig.send("{\"r\":0}\n"), jsonValue(R"({"n":0,"part":1})"));
  EXPECT_EQ(sharedBuffer(rig), "{\"n\":0,\"part\":2}\n");
  EXPECT_EQ(rig.send("{\"r\":1}\n"), jsonValue(R"({"n":0,"part":2})"));
  EXPECT_EQ(sharedBuffer(rig), "{\"n\":1,\"part\":1}\n{\"n\":1,\"part\":2}\n");
  EXPECT_EQ(rig.send("{\"r\":2}\n"), jsonValue(R"({"n":1,"part":1})"));
  EXPECT_EQ(rig.server.connectionCount(), 1u);
}

TEST(ExchangeTest, LeftoverLineIsTakenOnlyWhenTheNextExchangeReceivesData) {
  LinkRig rig;
  auto gate = std::make_shared<Gate>();
  rig.server.pushScript([gate](const std::string&, std::size_t index) {
    if (index == 0) return Response().write("{\"a\":1}\n{\"b\":2}\n");
    return Response().waitFor(gate).write("{\"c\":3}\n");
  });
  EXPECT_EQ(rig.send("{\"r\":0}\n"), jsonValue("{\"a\":1}"));
  auto second = rig.sendAsync("{\"r\":1}\n");
  ASSERT_TRUE(rig.server.waitForLines(0, 2));
  // A whole line is buffered, yet nothing happens until data arrives.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  gate->open();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), jsonValue("{\"b\":2}"));
  EXPECT_EQ(sharedBuffer(rig), "{\"c\":3}\n");
}

TEST(ExchangeTest, CrLfDoesNotEndALine) {
  LinkRig rig;
  auto afterCrLf = std::make_shared<Gate>();
  auto afterJunk = std::make_shared<Gate>();
  rig.server.pushScript([=](const std::string&, std::size_t) {
    return Response()
        .write("{\"a\":1}\r\n")
        .waitFor(afterCrLf)
        .write("{\"b\":2}\n")  // ends a line that began with {"a":1}: not JSON
        .waitFor(afterJunk)
        .write("{\"c\":3}\n");
  });
  auto reply = rig.sendAsync(kPoll);
  ASSERT_TRUE(waitUntil([&] { return sharedBuffer(rig) == "{\"a\":1}\r\n"; }));
  afterCrLf->open();
  ASSERT_TRUE(waitUntil([&] { return sharedBuffer(rig) == ""; }));
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  afterJunk->open();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), jsonValue("{\"c\":3}"));
}

TEST(ExchangeTest, NonObjectLineIsThrownAwayAndTheGoodLineBehindItWaitsForMoreData) {
  LinkRig rig;
  auto gate = std::make_shared<Gate>();
  rig.server.pushScript([gate](const std::string&, std::size_t) {
    return Response().write("[1,2]\n{\"good\":1}\n").waitFor(gate).write("{\"later\":2}\n");
  });
  auto reply = rig.sendAsync(kPoll);
  ASSERT_TRUE(waitUntil([&] { return sharedBuffer(rig) == "{\"good\":1}\n"; }));
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);
  gate->open();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), jsonValue("{\"good\":1}"));
  EXPECT_EQ(sharedBuffer(rig), "{\"later\":2}\n");
}

TEST(ExchangeTest, SplitReplyIsDeliveredWhenItsLineEndArrives) {
  // é is two bytes and € three: several cuts fall inside a character.
  const std::string line = "{\"s\":\"\xc3\xa9\xe2\x82\xac\",\"n\":[1,2,3]}";
  const std::vector<std::vector<std::size_t>> cuts = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {7, 3, 5},
      {line.size()},  // everything but the LF
  };
  for (const auto& sizes : cuts) {
    SCOPED_TRACE(sizes.size());
    LinkRig rig(splitReply(line, sizes, 5ms));
    EXPECT_EQ(rig.send(kPoll), jsonValue(line));
    EXPECT_EQ(sharedBuffer(rig), "");
  }
}

TEST(ExchangeTest, InvalidUtf8HidesEveryLineOnTheConnection) {
  LinkRig rig;
  const Script invalid = invalidUtf8Reply();
  rig.server.pushScript([invalid](const std::string& line, std::size_t index) {
    Response r = invalid(line, index);
    return r.close();
  });
  EXPECT_EQ(rig.send(kPoll), failure("closed"));
}

TEST(ExchangeTest, APeerStreamingWithoutALineEndIsCutOffAsClosed) {
  // More bytes than a connection may buffer, with no line end: the
  // connection counts as broken and is retired, its bytes let go. (A small
  // bound here, so that the stream is short; the link's own is 16 MiB.)
  constexpr std::size_t kBound = 64 * 1024;
  FakeUptimeClock clock;
  FakeCompanion server([](const std::string&, std::size_t) {
    Response r;
    for (int i = 0; i < 8; ++i) r.write(std::string(kBound / 4, 'x'));
    return r;
  });
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", server.port(), clock, kBound);
  EXPECT_EQ(QFRelayLinkTestPeer::send(*link, kPoll), failure("closed"));
  const auto s = QFRelayLinkTestPeer::snapshot(*link);
  EXPECT_FALSE(s.conn);
  EXPECT_TRUE(s.bufs.empty());
  EXPECT_TRUE(server.waitForClientClose(0));
}

}  // namespace
}  // namespace qf::testing
