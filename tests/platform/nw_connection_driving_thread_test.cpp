// NWConnection::DrivingThread: a thread that waits for a connection's completions
// drives the connection itself, and runs them.
#include "platform/nw_connection.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nw_connection_rig.h"
#include "platform/dispatch_semaphore.h"

namespace qf::testing {
namespace {

using State = NWConnection::State;
using Clock = std::chrono::steady_clock;

// Far beyond any wake-up, even on a crowded machine: a wait that needs its
// deadline to end was never interrupted.
constexpr double kDeadlineSeconds = 20;
constexpr auto kPromptly = 10s;

class NWConnectionDrivingThreadTest : public NWConnectionReadyTest {
 protected:
  // One exchange driven by `driving` on this thread: a line sent, the peer's
  // reply received. The two completions, after the wait.
  std::pair<SendProbe, ReceiveProbe> exchange(NWConnection::DrivingThread& driving) {
    auto done = std::make_shared<DispatchSemaphore>();
    SendProbe sent = sendOnce(*c, "ping\n");
    ReceiveProbe got = receiveOnce(*c, 65536, [done] { done->signal(); });
    EXPECT_EQ(peer.readLine(5s), "ping\n");
    EXPECT_TRUE(peer.writeAll("pong\n"));
    EXPECT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), driving));
    EXPECT_TRUE(sent.await());
    EXPECT_TRUE(got.await());
    return {sent, got};
  }

  // Waits on `done` while driving, and has another thread run `event` once
  // the wait is under way: the peer's "x" answers a first receive, whose
  // completion (run inside the wait) lets the other thread go. How long the
  // wait took.
  Clock::duration waitForEventFromAnotherThread(NWConnection::DrivingThread& driving, DispatchSemaphore& done,
                                                std::function<void()> event) {
    auto underWay = std::make_shared<std::promise<void>>();
    const ReceiveProbe first = receiveOnce(*c, 65536, [underWay] { underWay->set_value(); });
    std::thread other([event = std::move(event), underWay = underWay->get_future()] {
      if (underWay.wait_for(20s) == std::future_status::ready) event();
    });
    EXPECT_TRUE(peer.writeAll("x"));
    const auto start = Clock::now();
    EXPECT_TRUE(done.wait(dispatchTimeAfter(kDeadlineSeconds), driving));
    const auto took = Clock::now() - start;
    other.join();
    return took;
  }
};

TEST_F(NWConnectionDrivingThreadTest, CompletionsItDrivesRunOnTheDrivingThreadInOrder) {
  const auto me = std::this_thread::get_id();
  NWConnection::DrivingThread driving(*c);

  // The queue may still be running the ready report's callbacks when the
  // DrivingThread is made, and then runs what comes meanwhile. Once one completion
  // has run here, the queue is done with this connection while the DrivingThread
  // lives, so every later completion must run here too.
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    const auto [sent, got] = exchange(driving);
    EXPECT_FALSE(sendFailed(sent));
    EXPECT_EQ(received(got).content, "pong\n");
    EXPECT_LT(sent.order(), got.order());
    if (got.thread() == me) break;
    ASSERT_LT(Clock::now(), deadline) << "no completion ever ran on the driving thread";
  }
  for (int i = 0; i < 3; ++i) {
    const auto [sent, got] = exchange(driving);
    EXPECT_FALSE(sendFailed(sent));
    EXPECT_EQ(received(got).content, "pong\n");
    EXPECT_LT(sent.order(), got.order());
    EXPECT_EQ(sent.thread(), me);
    EXPECT_EQ(got.thread(), me);
  }

  // A reset while it waits: the failure is reported here too, ahead of the
  // receive it fails.
  auto done = std::make_shared<DispatchSemaphore>();
  auto statesThen = std::make_shared<std::vector<State>>();
  const ReceiveProbe failed = receiveOnce(*c, 65536, [done, statesThen, log = log]() mutable {
    *statesThen = log.states();
    done->signal();
  });
  peer.setLingerZero();
  peer.close();
  ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), driving));
  ASSERT_TRUE(failed.await());
  EXPECT_TRUE(received(failed).error);
  EXPECT_EQ(*statesThen, (std::vector<State>{State::preparing, State::ready, State::failed}));
  EXPECT_EQ(log.threads().back(), me);
}

TEST_F(NWConnectionDrivingThreadTest, ASignalFromAnotherThreadEndsTheWaitPromptly) {
  NWConnection::DrivingThread driving(*c);
  auto done = std::make_shared<DispatchSemaphore>();
  EXPECT_LT(waitForEventFromAnotherThread(driving, *done, [done] { done->signal(); }), kPromptly);
}

TEST_F(NWConnectionDrivingThreadTest, AReceiveFromAnotherThreadIsDrivenPromptly) {
  NWConnection::DrivingThread driving(*c);
  auto done = std::make_shared<DispatchSemaphore>();
  // Asked for while the driving thread polls nothing but its wake descriptor;
  // the bytes come only after the receive.
  auto late = std::make_shared<ReceiveProbe>();
  const auto took = waitForEventFromAnotherThread(driving, *done, [this, done, late] {
    *late = receiveOnce(*c, 65536, [done] { done->signal(); });
    EXPECT_TRUE(peer.writeAll("late"));
  });
  EXPECT_LT(took, kPromptly);
  ASSERT_TRUE(late->await());
  EXPECT_EQ(received(*late).content, "late");
}

TEST_F(NWConnectionDrivingThreadTest, CancelFromAnotherThreadEndsThePendingReceiveAndThenClosesTheSocket) {
  auto done = std::make_shared<DispatchSemaphore>();
  auto pending = std::make_shared<ReceiveProbe>();
  {
    NWConnection::DrivingThread driving(*c);
    const auto took = waitForEventFromAnotherThread(driving, *done, [this, done, pending] {
      // Asked for from here, so that the driving thread has nothing left to
      // ask for: only the cancel can end its wait.
      *pending = receiveOnce(*c, 65536, [done] { done->signal(); });
      c->cancel();
    });
    EXPECT_LT(took, kPromptly);
    ASSERT_TRUE(pending->await());
    const Received r = received(*pending);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, std::errc::operation_canceled);
    // Still the DrivingThread's: the peer has seen nothing yet.
    EXPECT_FALSE(peer.readSome(0ms));
  }
  // The DrivingThread gone, the socket is closed and the cancel reported.
  auto eof = peer.readSome(5s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());
  EXPECT_TRUE(log.waitFor(State::cancelled));
}

TEST_F(NWConnectionDrivingThreadTest, AReceiveStillPendingWhenItEndsIsDrivenByTheQueue) {
  const auto me = std::this_thread::get_id();
  // The bytes that answer it come after the DrivingThread has gone, or after the
  // wait ended with the DrivingThread still there.
  for (const bool bytesAfterTheDrivingThread : {true, false}) {
    SCOPED_TRACE(bytesAfterTheDrivingThread ? "bytes after the driving thread ended" : "bytes after the wait");
    ReceiveProbe later;
    {
      NWConnection::DrivingThread driving(*c);
      auto done = std::make_shared<DispatchSemaphore>();
      const ReceiveProbe first = receiveOnce(*c, 65536, [done] { done->signal(); });
      later = receiveOnce(*c);
      ASSERT_TRUE(peer.writeAll("a"));
      ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), driving));
      EXPECT_FALSE(later.ran());
      if (!bytesAfterTheDrivingThread) {
        ASSERT_TRUE(peer.writeAll("b"));
      }
    }
    if (bytesAfterTheDrivingThread) {
      ASSERT_TRUE(peer.writeAll("b"));
    }
    ASSERT_TRUE(later.await());
    const Received r = received(later);
    EXPECT_EQ(r.content, "b");
    EXPECT_FALSE(r.error);
    EXPECT_NE(later.thread(), me);
  }
}

// A DrivingThread that cannot drive stays passive: runOnce() says so, the wait
// falls back to a plain one, and the queue runs the completion.
TEST_F(NWConnectionDrivingThreadTest, OneMadeWhileTheQueueWatchesForAReceiveStaysPassive) {
  auto done = std::make_shared<DispatchSemaphore>();
  const ReceiveProbe got = receiveOnce(*c, 65536, [done] { done->signal(); });
  NWConnection::DrivingThread driving(*c);
  EXPECT_FALSE(driving.runOnce(dispatchTimeAfter(0)))
      << "the queue watches for the receive: the DrivingThread must stay out";
  ASSERT_TRUE(peer.writeAll("x"));
  ASSERT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), driving));
  ASSERT_TRUE(got.await());
  EXPECT_NE(got.thread(), std::this_thread::get_id());
}

TEST_F(NWConnectionDrivingThreadTest, ASecondOneStaysPassive) {
  // Another thread drives the connection with the first DrivingThread until told to stop.
  auto firstMade = std::make_shared<std::promise<void>>();
  auto stop = std::make_shared<DispatchSemaphore>();
  std::thread first([this, firstMade, stop] {
    NWConnection::DrivingThread driving(*c);
    firstMade->set_value();
    stop->wait(dispatchTimeAfter(kDeadlineSeconds), driving);
  });
  EXPECT_EQ(firstMade->get_future().wait_for(20s), std::future_status::ready);

  auto done = std::make_shared<DispatchSemaphore>();
  ReceiveProbe got;
  bool signalled = false;
  {
    NWConnection::DrivingThread second(*c);
    EXPECT_FALSE(second.runOnce(dispatchTimeAfter(0))) << "another DrivingThread drives the connection";
    got = receiveOnce(*c, 65536, [done] { done->signal(); });
    EXPECT_TRUE(peer.writeAll("x"));
    signalled = done->wait(dispatchTimeAfter(kDeadlineSeconds), second);
  }
  stop->signal();
  first.join();
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(got.await());
  EXPECT_NE(got.thread(), std::this_thread::get_id());
}

using NWConnectionDrivingThreadAsideTest = NWConnectionTest;

// The queue is still running a callback, the ready report, which this test
// holds, when a DrivingThread is made and a send's completion joins it: the
// driving thread stands aside and watches for nothing while the queue runs
// them. A cancel from another thread then still ends the pending receive, and
// the wait, promptly.
TEST_F(NWConnectionDrivingThreadAsideTest, ACancelWhileItStandsAsideEndsThePendingReceive) {
  auto reporting = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  const std::shared_future<void> released = release->get_future().share();
  c = NWConnection::make("127.0.0.1", listener.port());
  c->setStateUpdateHandler([logged = log.handler(), reporting, released](State s, std::optional<NWError> error) {
    logged(s, error);
    if (s != State::ready) return;
    reporting->set_value();
    released.wait_for(20s);
  });
  c->start(DispatchQueue::global());
  ASSERT_EQ(reporting->get_future().wait_for(20s), std::future_status::ready);

  auto done = std::make_shared<DispatchSemaphore>();
  ReceiveProbe pending;
  Clock::duration took{};
  {
    NWConnection::DrivingThread driving(*c);
    const SendProbe sent = sendOnce(*c, "ping\n");
    pending = receiveOnce(*c, 65536, [done] { done->signal(); });
    std::thread other([this, release] {
      // The wait is under way and standing aside by then, most likely; when
      // it is not, the cancel only comes sooner, which must end it as well.
      std::this_thread::sleep_for(100ms);
      c->cancel();
      release->set_value();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(done->wait(dispatchTimeAfter(kDeadlineSeconds), driving));
    took = Clock::now() - start;
    other.join();
    EXPECT_TRUE(sent.await());
  }
  EXPECT_LT(took, kPromptly);
  ASSERT_TRUE(pending.await());
  const Received r = received(pending);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, std::errc::operation_canceled);
}

using NWConnectionDrivingThreadBeforeReadyTest = NWConnectionTest;

TEST_F(NWConnectionDrivingThreadBeforeReadyTest, StaysPassive) {
  // The connection is held in preparing while its peer is judged.
  auto judging = std::make_shared<std::promise<void>>();
  auto give = std::make_shared<std::promise<void>>();
  const std::shared_future<void> verdict = give->get_future().share();
  NWParameters parameters;
  parameters.peerCheck = [judging, verdict](const auto&, const auto&, const auto&) {
    judging->set_value();
    return verdict.wait_for(10s) == std::future_status::ready;
  };
  start(parameters);
  ASSERT_EQ(judging->get_future().wait_for(5s), std::future_status::ready);
  {
    NWConnection::DrivingThread early(*c);
    EXPECT_FALSE(early.runOnce(dispatchTimeAfter(0))) << "nothing to drive before the connection is ready";
  }
  give->set_value();
  EXPECT_TRUE(log.waitFor(State::ready));
}

}  // namespace
}  // namespace qf::testing
