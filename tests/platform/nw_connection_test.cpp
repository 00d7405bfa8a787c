#include "platform/nw_connection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using State = NWConnection::State;
using qf::testing::Listener;

// Records every state update, and the thread it came on. The handler shares
// the record, since a connection may report after the test is done with it.
class StateLog {
 public:
  NWConnection::StateUpdateHandler handler() {
    return [r = record_](State s, std::optional<NWError>) {
      std::lock_guard<std::mutex> g(r->mutex);
      r->states.push_back(s);
      r->threads.push_back(std::this_thread::get_id());
      r->cv.notify_all();
    };
  }
  bool waitFor(State s, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(record_->mutex);
    return record_->cv.wait_for(g, timeout, [&] {
      return std::find(record_->states.begin(), record_->states.end(), s) != record_->states.end();
    });
  }
  std::vector<State> states() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->states;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->threads;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<State> states;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

struct Received {
  std::optional<std::string> content;
  bool isComplete = false;
  bool error = false;
  std::thread::id thread;
};

std::future<Received> receiveOnce(NWConnection& c) {
  auto promise = std::make_shared<std::promise<Received>>();
  c.receive(1, 65536, [promise](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
    promise->set_value({std::move(content), isComplete, error.has_value(), std::this_thread::get_id()});
  });
  return promise->get_future();
}

std::future<bool> sendOnce(NWConnection& c, std::string bytes) {
  auto promise = std::make_shared<std::promise<bool>>();
  c.send(std::move(bytes), true, [promise](std::optional<NWError> error) { promise->set_value(error.has_value()); });
  return promise->get_future();
}

std::shared_ptr<NWConnection> startConnection(const std::string& host, std::uint16_t port, StateLog& log) {
  auto c = NWConnection::make(host, port);
  c->setStateUpdateHandler(log.handler());
  c->start(DispatchQueue::global());
  return c;
}

TEST(NWConnectionTest, BecomesReadyOnAListeningPortAndReportsStatesInOrderOffThread) {
  Listener listener;
  StateLog log;
  auto c = NWConnection::make("127.0.0.1", listener.port());
  c->setStateUpdateHandler(log.handler());
  EXPECT_EQ(c->state(), State::setup);
  c->start(DispatchQueue::global());
  ASSERT_TRUE(log.waitFor(State::ready));
  EXPECT_EQ(c->state(), State::ready);
  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer);

  c->cancel();
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(log.states(), (std::vector<State>{State::preparing, State::ready, State::cancelled}));
  for (auto id : log.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(NWConnectionTest, ClosedPortReportsWaitingQuickly) {
  StateLog log;
  const auto start = std::chrono::steady_clock::now();
  const qf::testing::ClosedPort closed;
  auto c = startConnection("127.0.0.1", closed.port(), log);
  ASSERT_TRUE(log.waitFor(State::waiting));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(c->state(), State::waiting);
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST(NWConnectionTest, LoopbackPeerOfAnUntrustedOwnerReportsWaitingAndGetsNothing) {
  Listener listener;
  StateLog log;
  const NWParameters strangersOnly{{currentUserId() + 4242}};
  auto c = NWConnection::make("127.0.0.1", listener.port(), strangersOnly);
  c->setStateUpdateHandler(log.handler());
  c->start(DispatchQueue::global());
  ASSERT_TRUE(log.waitFor(State::waiting));
  auto sent = sendOnce(*c, "{\"secret\":1}\n");
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());  // an error: never ready, nothing to write on

  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer);  // it did connect: the peer was judged, not unreachable
  EXPECT_EQ(peer->readSome(5s), std::string());  // the end of the stream, and not one byte
  c->cancel();
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(log.states(), (std::vector<State>{State::preparing, State::waiting, State::cancelled}));

  StateLog trustedLog;
  auto trusted = NWConnection::make("127.0.0.1", listener.port(), NWParameters{{currentUserId()}});
  trusted->setStateUpdateHandler(trustedLog.handler());
  trusted->start(DispatchQueue::global());
  EXPECT_TRUE(trustedLog.waitFor(State::ready));
  trusted->cancel();
}

TEST(NWConnectionTest, EmptyHostAndPortZeroNeverBecomeReady) {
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

TEST(NWConnectionTest, ResolvesHostNames) {
  Listener listener;
  StateLog log;
  auto c = startConnection("localhost", listener.port(), log);
  // localhost may resolve to ::1 first; the IPv4 listener is then reached on the next address.
  ASSERT_TRUE(log.waitFor(State::ready, 10s));
  c->cancel();

  StateLog bad;
  auto unresolvable = startConnection("no-such-host.invalid", listener.port(), bad);
  ASSERT_TRUE(bad.waitFor(State::waiting, 10s));
  unresolvable->cancel();
}

TEST(NWConnectionTest, SendThenReceiveRoundTrip) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer);

  // The order in which the two completions ran.
  auto order = std::make_shared<std::vector<std::string>>();
  auto orderLock = std::make_shared<std::mutex>();
  auto sent = std::make_shared<std::promise<bool>>();
  c->send("{\"a\":1}\n", true, [=](std::optional<NWError> error) {
    std::lock_guard<std::mutex> g(*orderLock);
    order->push_back("send");
    sent->set_value(error.has_value());
  });
  EXPECT_EQ(peer->readLine(5s), "{\"a\":1}\n");

  auto got = std::make_shared<std::promise<Received>>();
  c->receive(1, 65536, [=](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
    std::lock_guard<std::mutex> g(*orderLock);
    order->push_back("receive");
    got->set_value({std::move(content), isComplete, error.has_value(), std::this_thread::get_id()});
  });
  ASSERT_TRUE(peer->writeAll("reply\n"));
  auto gotFuture = got->get_future();
  ASSERT_EQ(gotFuture.wait_for(5s), std::future_status::ready);
  const Received r = gotFuture.get();
  EXPECT_EQ(r.content, "reply\n");
  EXPECT_FALSE(r.isComplete);
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  auto sentFuture = sent->get_future();
  ASSERT_EQ(sentFuture.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sentFuture.get());
  // A written send's completion comes no later than the connection's next event, and first.
  std::lock_guard<std::mutex> g(*orderLock);
  EXPECT_EQ(*order, (std::vector<std::string>{"send", "receive"}));
  c->cancel();
}

TEST(NWConnectionTest, EverySendCompletionRunsEvenWhenNothingElseHappens) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);
  auto first = sendOnce(*c, "one\n");
  auto second = sendOnce(*c, std::string(4 * 1024 * 1024, 'x'));  // more than the socket takes at once
  auto big = std::async(std::launch::async, [&] { return peer->readExactly(4 + 4 * 1024 * 1024, 10s).size(); });
  EXPECT_EQ(big.get(), 4u + 4 * 1024 * 1024);
  c->cancel();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

TEST(NWConnectionTest, ReceiveHonoursMaximumLength) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer->writeAll("abcdef"));
  std::this_thread::sleep_for(50ms);  // let all six bytes arrive
  auto promise = std::make_shared<std::promise<std::string>>();
  c->receive(1, 4, [promise](std::optional<std::string> content, bool, std::optional<NWError>) {
    promise->set_value(content.value_or(""));
  });
  auto got = promise->get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "abcd");
  auto rest = receiveOnce(*c);
  ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rest.get().content, "ef");
  c->cancel();
}

TEST(NWConnectionTest, PeerCloseGivesIsCompleteAndStaysReady) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);
  ASSERT_TRUE(peer->writeAll("last\n"));
  peer->close();

  std::string content;
  Received r;
  for (int i = 0; i < 10 && !r.isComplete; ++i) {
    auto got = receiveOnce(*c);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    r = got.get();
    content += r.content.value_or("");
    ASSERT_FALSE(r.error);
  }
  EXPECT_TRUE(r.isComplete);
  EXPECT_EQ(content, "last\n");
  EXPECT_EQ(c->state(), State::ready);

  // The end of the stream is reported again to a later receive.
  auto again = receiveOnce(*c);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.get().isComplete);
  c->cancel();
}

TEST(NWConnectionTest, ResetAfterReadyReportsFailed) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);
  peer->setLingerZero();
  peer->close();  // RST

  auto got = receiveOnce(*c);
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got.get().error);
  ASSERT_TRUE(log.waitFor(State::failed));
  EXPECT_EQ(c->state(), State::failed);
  c->cancel();  // harmless after failure, and final
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST(NWConnectionTest, CancelCompletesAPendingReceiveWithAnError) {
  Listener listener;
  StateLog log;
  auto c = startConnection("127.0.0.1", listener.port(), log);
  ASSERT_TRUE(log.waitFor(State::ready));
  auto peer = listener.accept(5s);

  auto pending = receiveOnce(*c);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  c->cancel();
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const Received r = pending.get();
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.content && !r.content->empty());
  ASSERT_TRUE(log.waitFor(State::cancelled));
  std::this_thread::sleep_for(50ms);
  const auto states = log.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), State::cancelled), 1);

  // The peer sees the connection closed.
  auto eof = peer->readSome(5s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());

  // Sends and receives after cancel complete with an error rather than hang.
  auto sent = sendOnce(*c, "x");
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  auto late = receiveOnce(*c);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(late.get().error);
}

TEST(NWConnectionTest, CancelBeforeReadyStopsConnecting) {
  StateLog log;
  auto c = NWConnection::make("127.0.0.1", 9);
  c->setStateUpdateHandler(log.handler());
  c->cancel();
  c->start(DispatchQueue::global());
  EXPECT_EQ(c->state(), State::cancelled);
  std::this_thread::sleep_for(50ms);
  for (State s : log.states()) EXPECT_NE(s, State::ready);
}

TEST(NWConnectionTest, IdentitiesAreNeverReused) {
  std::vector<NWConnection::Identity> seen;
  for (int i = 0; i < 100; ++i) {
    auto c = NWConnection::make("127.0.0.1", 1);  // each one freed before the next is made
    seen.push_back(c->identity());
  }
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

}  // namespace
}  // namespace qf
