#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/mutex.h"
#include "platform/uptime_clock.h"
#include "support/fake_uptime_clock.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(DispatchSemaphoreTest, WaitReturnsOnSignal) {
  DispatchSemaphore sem;
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    sem.signal();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sem.wait(dispatchTimeAfter(10.0)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  signaller.join();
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
  std::promise<void> locked;
  queue.async([&] {
    DispatchQueue::LockFromQueue guard(queue, lock);
    locked.set_value();
  });
  std::this_thread::sleep_for(20ms);  // let it start waiting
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
