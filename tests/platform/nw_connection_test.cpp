#include "platform/nw_connection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "support/private_network.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using State = NWConnection::State;
using qf::testing::Listener;
using qf::testing::Socket;

// Records every state update, and the thread it came on. The handler shares
// the record, since a connection may report after the test is done with it.
// It also tells when every connection it was given to has been destroyed:
// by then each callback such a connection would ever make has run.
class StateLog {
 public:
  NWConnection::StateUpdateHandler handler() {
    {
      std::lock_guard<std::mutex> g(record_->mutex);
      ++record_->handlers;
    }
    return [r = record_, mark = std::make_shared<ReleaseMark>(record_)](State s, std::optional<NWError> error) {
      std::lock_guard<std::mutex> g(r->mutex);
      r->states.push_back(s);
      r->errors.push_back(error ? std::optional<std::error_code>(error->code) : std::nullopt);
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
  // True once every handler made here has been destroyed with its connection.
  bool waitReleased(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(record_->mutex);
    return record_->cv.wait_for(g, timeout, [&] { return record_->released == record_->handlers; });
  }
  std::vector<State> states() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->states;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->threads;
  }
  // The error each state came with, in the same order.
  std::vector<std::optional<std::error_code>> errors() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->errors;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<State> states;
    std::vector<std::optional<std::error_code>> errors;
    std::vector<std::thread::id> threads;
    int handlers = 0;
    int released = 0;
  };
  // Owned by one handler only: destroyed with the connection that holds it.
  struct ReleaseMark {
    explicit ReleaseMark(std::shared_ptr<Record> r) : record(std::move(r)) {}
    ~ReleaseMark() {
      std::lock_guard<std::mutex> g(record->mutex);
      ++record->released;
      record->cv.notify_all();
    }
    std::shared_ptr<Record> record;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

struct Received {
  std::optional<std::string> content;
  bool isComplete = false;
  std::optional<NWError> error;
  std::thread::id thread;
};

std::future<Received> receiveOnce(NWConnection& c, std::size_t maximumLength = 65536) {
  auto promise = std::make_shared<std::promise<Received>>();
  c.receive(1, maximumLength,
            [promise](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
              promise->set_value({std::move(content), isComplete, std::move(error), std::this_thread::get_id()});
            });
  return promise->get_future();
}

std::future<bool> sendOnce(NWConnection& c, std::string bytes) {
  auto promise = std::make_shared<std::promise<bool>>();
  c.send(std::move(bytes), true, [promise](std::optional<NWError> error) { promise->set_value(error.has_value()); });
  return promise->get_future();
}

std::shared_ptr<NWConnection> startConnection(const std::string& host, std::uint16_t port, StateLog& log,
                                              NWParameters parameters = {}) {
  auto c = NWConnection::make(host, port, std::move(parameters));
  c->setStateUpdateHandler(log.handler());
  c->start(DispatchQueue::global());
  return c;
}

// A listener on 127.0.0.1 and the connection under test, `c`, with its state
// log. At the end the connection is cancelled and let go, and must then be
// released once its pending work has run: nothing may keep it alive.
class NWConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!c) return;
    c->cancel();
    c.reset();
    EXPECT_TRUE(log.waitReleased()) << "a cancelled connection stayed alive";
  }
  void start(NWParameters parameters = {}) {
    c = startConnection("127.0.0.1", listener.port(), log, std::move(parameters));
  }

  Listener listener;
  StateLog log;
  std::shared_ptr<NWConnection> c;
};

// The connection started, ready, and accepted as `peer`.
class NWConnectionReadyTest : public NWConnectionTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(log.waitFor(State::ready));
    auto accepted = listener.accept(5s);
    ASSERT_TRUE(accepted);
    peer = std::move(*accepted);
  }

  Socket peer;
};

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
  const qf::testing::ClosedPort closed;
  c = startConnection("127.0.0.1", closed.port(), log);
  ASSERT_TRUE(log.waitFor(State::waiting));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(c->state(), State::waiting);
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST_F(NWConnectionTest, LoopbackPeerOfAnUntrustedOwnerReportsWaitingAndGetsNothing) {
  start(NWParameters{{currentUserId() + 4242}});  // strangers only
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
  auto trusted = startConnection("127.0.0.1", listener.port(), trustedLog, NWParameters{{currentUserId()}});
  EXPECT_TRUE(trustedLog.waitFor(State::ready));
  trusted->cancel();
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
                                                         const std::vector<UserId>&) {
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
      const std::vector<std::string> tried = c.port == both ? std::vector<std::string>{"::1", "127.0.0.1"}
                                                            : std::vector<std::string>{"::1"};
      EXPECT_EQ(judged->second, tried);
    }
    connection->cancel();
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
  // The order in which the two completions ran.
  auto order = std::make_shared<std::vector<std::string>>();
  auto orderLock = std::make_shared<std::mutex>();
  auto sent = std::make_shared<std::promise<bool>>();
  c->send("{\"a\":1}\n", true, [=](std::optional<NWError> error) {
    std::lock_guard<std::mutex> g(*orderLock);
    order->push_back("send");
    sent->set_value(error.has_value());
  });
  EXPECT_EQ(peer.readLine(5s), "{\"a\":1}\n");

  auto got = std::make_shared<std::promise<Received>>();
  c->receive(1, 65536, [=](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
    std::lock_guard<std::mutex> g(*orderLock);
    order->push_back("receive");
    got->set_value({std::move(content), isComplete, std::move(error), std::this_thread::get_id()});
  });
  ASSERT_TRUE(peer.writeAll("reply\n"));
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
}

TEST_F(NWConnectionReadyTest, EverySendCompletionRunsEvenWhenNothingElseHappens) {
  auto first = sendOnce(*c, "one\n");
  auto second = sendOnce(*c, std::string(4 * 1024 * 1024, 'x'));  // more than the socket takes at once
  auto big = std::async(std::launch::async, [&] { return peer.readExactly(4 + 4 * 1024 * 1024, 10s).size(); });
  EXPECT_EQ(big.get(), 4u + 4 * 1024 * 1024);
  c->cancel();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

// How the bytes split depends on how they arrive; the exact split (the first
// receive takes maximumLength, the next one the rest) is NWDelivery's table.
TEST_F(NWConnectionReadyTest, ReceiveHonoursMaximumLength) {
  ASSERT_TRUE(peer.writeAll("abcdef"));
  std::string content;
  int receives = 0;
  while (content.size() < 6 && receives < 6) {
    auto got = receiveOnce(*c, 4);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    const Received r = got.get();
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
}

TEST_F(NWConnectionReadyTest, ResetAfterReadyReportsFailed) {
  peer.setLingerZero();
  peer.close();  // RST

  // The failure is reported ahead of the receive that meets it.
  auto got = std::make_shared<std::promise<std::pair<bool, std::vector<State>>>>();
  c->receive(1, 65536, [got, log = log](std::optional<std::string>, bool, std::optional<NWError> error) mutable {
    got->set_value({error.has_value(), log.states()});
  });
  auto future = got->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto [failedReceive, statesThen] = future.get();
  EXPECT_TRUE(failedReceive);
  EXPECT_EQ(statesThen, (std::vector<State>{State::preparing, State::ready, State::failed}));
  ASSERT_TRUE(log.waitFor(State::failed));
  EXPECT_EQ(c->state(), State::failed);
  c->cancel();  // harmless after failure, and final
  ASSERT_TRUE(log.waitFor(State::cancelled));
  EXPECT_EQ(c->state(), State::cancelled);
}

TEST_F(NWConnectionReadyTest, CancelCompletesAPendingReceiveWithAnError) {
  // Nothing to read: it waits (NWDelivery's table holds that rule).
  auto pending = receiveOnce(*c);
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  c->cancel();
  c->cancel();
  EXPECT_EQ(c->state(), State::cancelled);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const Received r = pending.get();
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.content && !r.content->empty());
  ASSERT_TRUE(log.waitFor(State::cancelled));

  // The peer sees the connection closed.
  auto eof = peer.readSome(5s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());

  // Sends and receives after cancel complete with an error rather than hang.
  auto sent = sendOnce(*c, "x");
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  auto late = receiveOnce(*c);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(late.get().error);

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

// Waiter: a thread that waits for the connection's completions serves them.

using Clock = std::chrono::steady_clock;

// Completions, and the threads they ran on, in the order they ran.
class Paid {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> g(mutex_);
    entries_.emplace_back(std::move(what), std::this_thread::get_id());
  }
  std::vector<std::pair<std::string, std::thread::id>> entries() {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::thread::id>> entries_;
};

class NWConnectionWaiterTest : public NWConnectionReadyTest {
 protected:
  // One exchange served by `serving` on this thread: a line sent, the peer's
  // reply received. What ran, on which thread, in order.
  std::vector<std::pair<std::string, std::thread::id>> exchange(NWConnection::Waiter& serving) {
    auto paid = std::make_shared<Paid>();
    auto done = std::make_shared<DispatchSemaphore>();
    c->send("ping\n", true, [paid](std::optional<NWError> error) { paid->add(error ? "send failed" : "sent"); });
    c->receive(1, 65536, [paid, done](std::optional<std::string> content, bool, std::optional<NWError> error) {
      paid->add(error ? "receive failed" : "received " + content.value_or(""));
      done->signal();
    });
    EXPECT_EQ(peer.readLine(5s), "ping\n");
    EXPECT_TRUE(peer.writeAll("pong\n"));
    EXPECT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), serving));
    return paid->entries();
  }

  // Waits on `done` while serving, and has another thread run `event` once
  // the wait is under way: the peer's "x" answers a first receive, whose
  // completion (run inside the wait) lets the other thread go. How long the
  // wait took.
  Clock::duration waitForEventFromAnotherThread(NWConnection::Waiter& serving, DispatchSemaphore& done,
                                                std::function<void()> event) {
    auto underWay = std::make_shared<std::promise<void>>();
    c->receive(1, 65536, [underWay](std::optional<std::string>, bool, std::optional<NWError>) { underWay->set_value(); });
    std::thread other([event = std::move(event), underWay = underWay->get_future()] {
      if (underWay.wait_for(20s) == std::future_status::ready) event();
    });
    EXPECT_TRUE(peer.writeAll("x"));
    const auto start = Clock::now();
    EXPECT_TRUE(done.wait(dispatchTimeAfter(kDeadlineSeconds), serving));
    const auto took = Clock::now() - start;
    other.join();
    return took;
  }

  // Far beyond any wake-up, even on a crowded machine: a wait that needs its
  // deadline to end was never woken.
  static constexpr double kDeadlineSeconds = 20;
  static constexpr auto kPromptly = 10s;
};

TEST_F(NWConnectionWaiterTest, CompletionsItServesRunOnTheWaitingThreadInOrder) {
  const auto me = std::this_thread::get_id();
  NWConnection::Waiter serving(*c);

  // The queue may still be finishing the ready report when the Waiter is
  // made, and then pays what comes meanwhile. Once one completion has run
  // here, the queue is done with this connection while the Waiter lives, so
  // every later completion must run here too.
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    const auto paid = exchange(serving);
    ASSERT_EQ(paid.size(), 2u);
    EXPECT_EQ(paid[0].first, "sent");
    EXPECT_EQ(paid[1].first, "received pong\n");
    if (paid[1].second == me) break;
    ASSERT_LT(Clock::now(), deadline) << "no completion ever ran on the waiting thread";
  }
  for (int i = 0; i < 3; ++i) {
    const auto paid = exchange(serving);
    ASSERT_EQ(paid.size(), 2u);
    EXPECT_EQ(paid[0], std::make_pair(std::string("sent"), me));
    EXPECT_EQ(paid[1], std::make_pair(std::string("received pong\n"), me));
  }

  // A reset while it waits: the failure is reported here too, ahead of the
  // receive it fails.
  auto failed = std::make_shared<std::promise<std::vector<State>>>();
  auto done = std::make_shared<DispatchSemaphore>();
  c->receive(1, 65536, [failed, done, log = log](std::optional<std::string>, bool, std::optional<NWError> error) mutable {
    EXPECT_TRUE(error);
    failed->set_value(log.states());
    done->signal();
  });
  peer.setLingerZero();
  peer.close();
  ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), serving));
  auto statesThen = failed->get_future();
  ASSERT_EQ(statesThen.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(statesThen.get(), (std::vector<State>{State::preparing, State::ready, State::failed}));
  EXPECT_EQ(log.threads().back(), me);
}

TEST_F(NWConnectionWaiterTest, ASignalFromAnotherThreadEndsTheWaitPromptly) {
  NWConnection::Waiter serving(*c);
  auto done = std::make_shared<DispatchSemaphore>();
  EXPECT_LT(waitForEventFromAnotherThread(serving, *done, [done] { done->signal(); }), kPromptly);
}

TEST_F(NWConnectionWaiterTest, AReceiveFromAnotherThreadIsServedPromptly) {
  NWConnection::Waiter serving(*c);
  auto done = std::make_shared<DispatchSemaphore>();
  auto got = std::make_shared<std::promise<Received>>();
  // Asked for while the waiting thread polls nothing but its wake-up; the
  // bytes come only after the receive.
  const auto took = waitForEventFromAnotherThread(serving, *done, [this, done, got] {
    c->receive(1, 65536, [done, got](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
      got->set_value({std::move(content), isComplete, std::move(error), std::this_thread::get_id()});
      done->signal();
    });
    EXPECT_TRUE(peer.writeAll("late"));
  });
  EXPECT_LT(took, kPromptly);
  auto r = got->get_future();
  ASSERT_EQ(r.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(r.get().content, "late");
}

TEST_F(NWConnectionWaiterTest, CancelFromAnotherThreadEndsThePendingReceiveAndThenClosesTheSocket) {
  auto done = std::make_shared<DispatchSemaphore>();
  auto got = std::make_shared<std::promise<Received>>();
  {
    NWConnection::Waiter serving(*c);
    const auto took = waitForEventFromAnotherThread(serving, *done, [this, done, got] {
      // Asked for from here, so that the waiting thread has nothing left to
      // ask for: only the cancel can end its wait.
      c->receive(1, 65536, [done, got](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
        got->set_value({std::move(content), isComplete, std::move(error), std::this_thread::get_id()});
        done->signal();
      });
      c->cancel();
    });
    EXPECT_LT(took, kPromptly);
    auto r = got->get_future();
    ASSERT_EQ(r.wait_for(0s), std::future_status::ready);
    const Received pending = r.get();
    ASSERT_TRUE(pending.error);
    EXPECT_EQ(pending.error->code, std::errc::operation_canceled);
  }
  // The Waiter gone, the socket is closed and the cancel reported.
  auto eof = peer.readSome(5s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());
  EXPECT_TRUE(log.waitFor(State::cancelled));
}

TEST_F(NWConnectionWaiterTest, AReceiveStillPendingWhenItEndsIsServedByTheQueue) {
  const auto me = std::this_thread::get_id();
  // The bytes that answer it come after the Waiter has gone, or after the
  // wait ended with the Waiter still there.
  for (const bool bytesAfterTheWaiter : {true, false}) {
    SCOPED_TRACE(bytesAfterTheWaiter ? "bytes after the Waiter" : "bytes after the wait");
    std::future<Received> later;
    {
      NWConnection::Waiter serving(*c);
      auto done = std::make_shared<DispatchSemaphore>();
      c->receive(1, 65536, [done](std::optional<std::string>, bool, std::optional<NWError>) { done->signal(); });
      later = receiveOnce(*c);
      ASSERT_TRUE(peer.writeAll("a"));
      ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), serving));
      EXPECT_NE(later.wait_for(0s), std::future_status::ready);
      if (!bytesAfterTheWaiter) {
        ASSERT_TRUE(peer.writeAll("b"));
      }
    }
    if (bytesAfterTheWaiter) {
      ASSERT_TRUE(peer.writeAll("b"));
    }
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    const Received r = later.get();
    EXPECT_EQ(r.content, "b");
    EXPECT_FALSE(r.error);
    EXPECT_NE(r.thread, me);
  }
}

TEST_F(NWConnectionWaiterTest, OneMadeWhileTheQueueReadsStaysPassiveAndTheWaitStillWorks) {
  auto done = std::make_shared<DispatchSemaphore>();
  auto thread = std::make_shared<std::promise<std::thread::id>>();
  c->receive(1, 65536, [done, thread](std::optional<std::string>, bool, std::optional<NWError>) {
    thread->set_value(std::this_thread::get_id());
    done->signal();
  });
  NWConnection::Waiter serving(*c);
  EXPECT_FALSE(serving.runOnce(dispatchTimeAfter(0))) << "the queue has a read under way: the Waiter must stay out";
  ASSERT_TRUE(peer.writeAll("x"));
  ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), serving));
  EXPECT_NE(thread->get_future().get(), std::this_thread::get_id());
}

TEST_F(NWConnectionWaiterTest, ASecondOneStaysPassiveAndTheWaitStillWorks) {
  // Another thread serves the connection with the first Waiter until told to stop.
  auto firstMade = std::make_shared<std::promise<void>>();
  auto stop = std::make_shared<DispatchSemaphore>();
  std::thread first([this, firstMade, stop] {
    NWConnection::Waiter serving(*c);
    firstMade->set_value();
    stop->wait(dispatchTimeAfter(kDeadlineSeconds), serving);
  });
  EXPECT_EQ(firstMade->get_future().wait_for(20s), std::future_status::ready);

  auto done = std::make_shared<DispatchSemaphore>();
  auto thread = std::make_shared<std::promise<std::thread::id>>();
  bool served = false;
  {
    NWConnection::Waiter second(*c);
    EXPECT_FALSE(second.runOnce(dispatchTimeAfter(0))) << "another Waiter serves the connection";
    c->receive(1, 65536, [done, thread](std::optional<std::string>, bool, std::optional<NWError>) {
      thread->set_value(std::this_thread::get_id());
      done->signal();
    });
    EXPECT_TRUE(peer.writeAll("x"));
    served = done->wait(dispatchTimeAfter(kDeadlineSeconds), second);
  }
  stop->signal();
  first.join();
  ASSERT_TRUE(served);
  EXPECT_NE(thread->get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace qf
