// What a send reports of its own trip, for the host's log: the events of that
// call alone, in order, and whether its reply was made here or is the server's.
#include "relay/send_report.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_rig.h"
#include "relay/failure_reply.h"
#include "support/tcp_peer.h"

namespace qf::testing {
namespace {

constexpr const char* kPoll = "{\"t\":\"poll\"}\n";
constexpr const char* kLine = "{\"q\":1}\n";

std::string eventsOf(const SendReport& report) {
  std::string text;
  for (std::size_t i = 0; i < report.count; ++i) {
    if (i > 0) text += ",";
    text += linkEventName(report.events[i]);
  }
  return text;
}

// One message of a case: what the server does for the next connection(s),
// then what the send reports.
struct Step {
  std::vector<Script> next;     // pushed before the send, one per new connection
  std::optional<Script> from;   // from now on, connections get this
  std::uint64_t advanceNs = 0;  // the clock moves before the send
  const char* line = kLine;
  const char* events;
  std::optional<std::string_view> failure = std::nullopt;  // nothing: the server's reply
  bool silent = false;                                     // the server never answers: the clock ends the reply wait
};

TEST(SendReportTest, EachSendReportsItsOwnEventsAndWhoMadeItsReply) {
  constexpr std::uint64_t k600s = 600'000'000'000;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a new connection, then reused", {{{}, {}, 0, kLine, "connected"}, {{}, {}, 0, kLine, "reused"}}},
      {"a connection that ended after its reply fails the next line, which is retried",
       {{{replyThenClose(R"({"first":true})")}, {}, 0, kLine, "connected"},
        {{}, {}, 0, kLine, "reused,closed,retried,connected"}}},
      {"the server's own dead replies are retried, and the last is still the server's",
       {{{}, replyWith(kServerSaysClosed), 0, kLine, "connected,retried,connected"}}},
      {"a poll closed under the line is not retried",
       {{{closeWithoutReply()}, {}, 0, kPoll, "connected,closed", kClosed}}},
      {"no reply in time", {{{neverReply()}, {}, 0, kPoll, "connected,no-reply", kNoReply, true}}},
      {"the give-up period opens, is extended, and ends by time",
       {{{}, replyWith(kServerSaysClosed), 0, kPoll, "connected"},
        {{}, {}, 0, kPoll, "connected"},
        {{}, {}, 0, kPoll, "connected,give-up-opened"},
        {{}, {}, 1'000'000'000, kPoll, "connected,give-up-extended"},
        {{}, echo(), 0, kLine, "connected"},  // a live reply in the give-up period: not the owner's to end it
        {{}, {}, k600s, kLine, "give-up-closed,connected"},
        {{}, {}, 0, kLine, "reused"}}},
      {"the give-up period opened by an owner's first reply ends with its live retry",
       {{{}, replyWith(kServerSaysClosed), 0, kPoll, "connected"},
        {{}, {}, 0, kPoll, "connected"},
        {{replyWith(kServerSaysClosed)},
         echo(),
         0,
         kLine,
         "connected,give-up-opened,retried,connected,give-up-closed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkRig rig;
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("message " + std::to_string(++number));
      for (const Script& s : step.next) rig.server.pushScript(s);
      if (step.from) rig.server.setDefaultScript(*step.from);
      rig.clock.advance(step.advanceNs);
      SendReport report;
      report.failure = "left over";  // every send sets it
      auto reply = std::async(std::launch::async, [&] { return rig.link->send(step.line, &report); });
      if (step.silent) {
        ASSERT_TRUE(rig.server.waitForLines(0, 1));  // the reply wait is under way
        ASSERT_TRUE(rig.clock.awaitSleepers(1));
        rig.clock.advance(4s);
      }
      ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
      reply.get();
      EXPECT_EQ(eventsOf(report), step.events);
      EXPECT_EQ(report.failure, step.failure);
    }
  }
}

std::vector<ConnectCause> causesOf(const SendReport& report) {
  std::vector<ConnectCause> causes;
  for (std::size_t i = 0; i < report.connectFailures; ++i) {
    causes.push_back(report.whyNotReady[i] ? report.whyNotReady[i]->cause : ConnectCause::other);
  }
  return causes;
}

TEST(SendReportTest, AServerThatRefusesIsConnectFailedOnBothAttempts) {
  FakeUptimeClock clock;
  const ClosedPort closed;
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", closed.port(), clock);
  SendReport report;
  link->send(kLine, &report);
  EXPECT_EQ(eventsOf(report), "connect-failed,retried,connect-failed");
  EXPECT_EQ(report.failure, kConnectFailed);
  EXPECT_EQ(causesOf(report), (std::vector<ConnectCause>{ConnectCause::refused, ConnectCause::refused}));
}

// A connect wait that runs out is a time-out, on the simulated clock.
TEST(SendReportTest, AConnectWaitThatRunsOutIsATimeOut) {
  FakeUptimeClock clock;
  const UnansweredPort silent;
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", silent.port(), clock);
  SendReport report;
  auto sent = std::async(std::launch::async, [&] { return link->send(kPoll, &report); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(3s);
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), failure("connect-failed"));
  EXPECT_EQ(eventsOf(report), "connect-failed");
  EXPECT_EQ(causesOf(report), std::vector<ConnectCause>{ConnectCause::timedOut});
}

// Nested sends each fill their own report: the held owner's shows only
// its reuse, whatever the nested send went through meanwhile.
TEST(SendReportTest, NestedSendsNeverMixTheirEvents) {
  LinkRig rig;
  auto gate = std::make_shared<Gate>();
  // The shared connection answers its first line at once and holds the second.
  rig.server.pushScript([gate](const std::string& line, std::size_t index) {
    Response response;
    if (index == 1) response.waitFor(gate);
    return response.write(line + "\n");
  });
  rig.server.setDefaultScript(closeWithoutReply());  // every later connection
  SendReport first;
  rig.link->send(kLine, &first);
  ASSERT_EQ(eventsOf(first), "connected");

  SendReport owner;
  auto held = std::async(std::launch::async, [&] { return rig.link->send("{\"owner\":1}\n", &owner); });
  ASSERT_TRUE(rig.server.waitForLines(0, 2));
  SendReport nested;
  rig.link->send(kLine, &nested);
  EXPECT_EQ(eventsOf(nested), "connected,closed,retried,connected,closed");
  EXPECT_EQ(nested.failure, kClosed);

  gate->open();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), jsonValue("{\"owner\":1}"));
  EXPECT_EQ(eventsOf(owner), "reused");
  EXPECT_EQ(owner.failure, std::nullopt);
}

}  // namespace
}  // namespace qf::testing
