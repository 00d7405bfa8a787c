#include "platform/dispatch_semaphore.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "platform/mutex.h"
#include "platform/uptime_clock.h"
#include "support/fake_uptime_clock.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(DispatchSemaphoreTest, WaitReturnsOnSignal) {
  testing::FakeUptimeClock clock;  // never moved: only the signal can end the wait
  DispatchSemaphore sem;
  auto waited = std::async(std::launch::async, [&] { return sem.wait(DispatchTime::after(clock, 4.0)); });
  ASSERT_TRUE(clock.awaitSleepers(1));  // the wait is under way
  sem.signal();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

TEST(DispatchSemaphoreTest, SignalBeforeWaitIsKept) {
  DispatchSemaphore sem;
  sem.signal();
  sem.signal();
  EXPECT_TRUE(sem.wait(dispatchTimeAfter(0)));
  EXPECT_TRUE(sem.wait(dispatchTimeAfter(0)));
  EXPECT_FALSE(sem.wait(dispatchTimeAfter(0)));
}

TEST(DispatchSemaphoreTest, WaitEndsAtItsDeadline) {
  DispatchSemaphore sem;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.wait(dispatchTimeAfter(0.2)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

TEST(DispatchSemaphoreTest, AWaitOnAHandMovedClockEndsWhenTheClockPassesItsDeadline) {
  testing::FakeUptimeClock clock;
  DispatchSemaphore sem;
  auto waited = std::async(std::launch::async, [&] { return sem.wait(DispatchTime::after(clock, 4.0)); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(std::chrono::nanoseconds(3'999'999'999));
  EXPECT_NE(waited.wait_for(50ms), std::future_status::ready) << "ended before its deadline";
  clock.advance(std::chrono::nanoseconds(1));
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(clock.awaitSleepers(1, 0ms));  // the wait let go of the clock
}

// A stand-in for the work a driving thread does (a DrivingThread driving its
// connection): each runOnce() does what the script says, and every call and
// interrupt is counted.
class ScriptedWork final : public WaitWork {
 public:
  enum class Step {
    decline,                 // returns false: someone else does the work
    blockUntilInterrupted,   // blocks until interrupt() (at most 10 s of real time)
    signalFromItsOwnThread,  // signals the semaphore, as a completion run here would
  };

  ScriptedWork(DispatchSemaphore& semaphore, Step step) : semaphore_(semaphore), step_(step) {}

  bool runOnce(DispatchTime) override {
    std::unique_lock<std::mutex> g(mutex_);
    ++runs_;
    changed_.notify_all();
    switch (step_) {
      case Step::decline: return false;
      case Step::signalFromItsOwnThread:
        g.unlock();
        semaphore_.signal();
        return true;
      case Step::blockUntilInterrupted:
        blocked_ = true;
        changed_.notify_all();
        changed_.wait_for(g, 10s, [this] { return interrupted_; });
        blocked_ = false;
        interrupted_ = false;
        return true;
    }
    return true;
  }
  void interrupt() override {
    std::lock_guard<std::mutex> g(mutex_);
    ++interrupts_;
    interrupted_ = true;
    changed_.notify_all();
  }

  // Until runOnce() has been called `runs` times, or is blocked.
  bool awaitRuns(int runs) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, 10s, [&] { return runs_ >= runs; });
  }
  bool awaitBlocked() {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, 10s, [&] { return blocked_; });
  }
  int runs() {
    std::lock_guard<std::mutex> g(mutex_);
    return runs_;
  }
  int interrupts() {
    std::lock_guard<std::mutex> g(mutex_);
    return interrupts_;
  }

 private:
  DispatchSemaphore& semaphore_;
  const Step step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  int interrupts_ = 0;
  bool blocked_ = false;
  bool interrupted_ = false;
};

TEST(DispatchSemaphoreTest, WaitWithWorkRunsItUntilASignalOrTheDeadlineInterruptsIt) {
  using Step = ScriptedWork::Step;
  enum class Event { none, signalFromAnotherThread, clockPastTheDeadline };
  const struct {
    const char* what;
    Step step;
    Event event;
    bool signalled;
    std::optional<bool> interrupted;  // nothing: either (a signal may come as a declining work returns)
  } cases[] = {
      {"work that declines falls back to a plain wait, which a signal ends", Step::decline,
       Event::signalFromAnotherThread, true, std::nullopt},
      {"work that declines falls back to a plain wait, which its deadline ends", Step::decline,
       Event::clockPastTheDeadline, false, std::nullopt},
      {"a signal from another thread interrupts the work", Step::blockUntilInterrupted, Event::signalFromAnotherThread,
       true, true},
      {"a signal from the work's own thread does not interrupt it", Step::signalFromItsOwnThread, Event::none, true,
       false},
      {"moving the clock interrupts the work", Step::blockUntilInterrupted, Event::clockPastTheDeadline, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeUptimeClock clock;
    DispatchSemaphore sem;
    ScriptedWork work(sem, c.step);
    auto waited = std::async(std::launch::async, [&] { return sem.wait(DispatchTime::after(clock, 4.0), work); });
    // The event comes once the wait is where the case means it to be: the
    // work blocked in it, or declined it (the wait is then on the clock).
    if (c.step == Step::blockUntilInterrupted) {
      ASSERT_TRUE(work.awaitBlocked());
    }
    if (c.step == Step::decline) {
      ASSERT_TRUE(work.awaitRuns(1));
    }
    switch (c.event) {
      case Event::none: break;
      case Event::signalFromAnotherThread: sem.signal(); break;
      case Event::clockPastTheDeadline:
        ASSERT_TRUE(clock.awaitSleepers(1));
        clock.advance(4s);
        break;
    }
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.signalled);
    EXPECT_EQ(work.runs(), 1) << "a declining work is not asked again; a working one only once here";
    if (c.interrupted) {
      EXPECT_EQ(work.interrupts() > 0, *c.interrupted);
    }
  }
}

TEST(DispatchQueueTest, BlockingWorkDoesNotStarveTheQueue) {
  DispatchQueue& queue = DispatchQueue::global();
  EXPECT_EQ(&queue, &DispatchQueue::global());
  // Two pieces of work that each wait for the other can only finish if they
  // run in parallel: saying that they block gets them another thread.
  DispatchSemaphore a, b;
  std::promise<std::thread::id> first, second;
  queue.async([&] {
    a.signal();
    queue.blocking([&] { b.wait(dispatchTimeAfter(10.0)); });
    first.set_value(std::this_thread::get_id());
  });
  queue.async([&] {
    b.signal();
    queue.blocking([&] { a.wait(dispatchTimeAfter(10.0)); });
    second.set_value(std::this_thread::get_id());
  });
  auto f1 = first.get_future();
  auto f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  const auto t1 = f1.get(), t2 = f2.get();
  EXPECT_NE(t1, t2);
  EXPECT_NE(t1, std::this_thread::get_id());
  EXPECT_NE(t2, std::this_thread::get_id());
}

TEST(DispatchQueueTest, LockFromQueueWaitsWithoutStarvingIt) {
  // A queue thread waits for a lock whose holder waits for other queue work:
  // the pattern of a reply reader behind a connect wait.
  DispatchQueue& queue = DispatchQueue::global();
  Mutex lock;
  UniqueMutexLock held(lock);
  std::promise<void> aboutToLock;
  std::promise<void> locked;
  queue.async([&] {
    aboutToLock.set_value();
    DispatchQueue::LockFromQueue guard(queue, lock);
    locked.set_value();
  });
  // From here the queue's thread waits for the lock, or is about to: the work
  // posted next runs only on a thread that blocking() makes it.
  ASSERT_EQ(aboutToLock.get_future().wait_for(5s), std::future_status::ready);
  auto ran = std::make_shared<DispatchSemaphore>();
  queue.async([ran] { ran->signal(); });
  EXPECT_TRUE(ran->wait(dispatchTimeAfter(5.0)));
  held.unlock();
  EXPECT_EQ(locked.get_future().wait_for(5s), std::future_status::ready);
  // Not from a queue thread: a plain lock.
  DispatchQueue::LockFromQueue guard(queue, lock);
  auto takenByOther = std::async(std::launch::async, [&lock] {
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  });
  EXPECT_FALSE(takenByOther.get());
}

TEST(UptimeClockTest, IsMonotonicNanoseconds) {
  const UptimeClock& clock = UptimeClock::system();
  const std::uint64_t t0 = clock.nowNs();
  std::this_thread::sleep_for(5ms);
  const std::uint64_t t1 = clock.nowNs();
  EXPECT_GE(t1 - t0, 5'000'000u);
  EXPECT_LT(t1 - t0, 5'000'000'000u);
}

}  // namespace
}  // namespace qf
