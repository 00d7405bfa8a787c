#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/uptime_clock.h"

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

TEST(DispatchQueueTest, RunsWorkConcurrentlyOffTheCallingThread) {
  DispatchQueue& queue = DispatchQueue::global();
  EXPECT_EQ(&queue, &DispatchQueue::global());
  // Two pieces of work that each wait for the other can only finish if they run in parallel.
  DispatchSemaphore a, b;
  std::promise<std::thread::id> first, second;
  queue.async([&] {
    a.signal();
    b.wait(dispatchTimeAfter(10.0));
    first.set_value(std::this_thread::get_id());
  });
  queue.async([&] {
    b.signal();
    a.wait(dispatchTimeAfter(10.0));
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
