#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/uptime_clock.h"

namespace qf::testing {

// An uptime clock that never moves on its own: tests set or advance it, and
// every wait on it (a connect wait, a reply wait) ends only when it is moved
// past that wait's deadline. Moving it wakes the waits so that they look. It
// starts well away from 0, since 0 has a meaning of its own to the link
// ("never set"). Safe from any thread.
class FakeUptimeClock final : public UptimeClock {
 public:
  static constexpr std::uint64_t kStartNs = 1'000'000'000'000;  // 1000 s

  explicit FakeUptimeClock(std::uint64_t startNs = kStartNs) : now_(startNs) {}

  std::uint64_t nowNs() const override { return now_.load(); }
  void set(std::uint64_t ns) {
    moveTo([ns](std::uint64_t) { return ns; });
  }
  void advance(std::uint64_t ns) {
    moveTo([ns](std::uint64_t now) { return now + ns; });
  }
  void advance(std::chrono::nanoseconds by) { advance(static_cast<std::uint64_t>(by.count())); }

  // Waits (in real time, at most `timeout`) until at least `count` waits are
  // under way on this clock: a test moves the clock once the wait it means to
  // end has begun, since a wait that begins later takes its deadline from
  // the moved clock.
  bool awaitSleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    UniqueMutexLock guard(mutex_);
    return changed_.wait_for(guard.native(), timeout, [&]() REQUIRES(mutex_) { return sleepers_.size() >= count; });
  }

  // Waits (in real time, at most `timeout`) until `count` waits have begun
  // on this clock since it was made, ended ones included: a test that has
  // seen `n` and moved the clock learns with n + 1 that a wait has looked at
  // the moved clock and begun again.
  bool awaitWaitsBegun(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    UniqueMutexLock guard(mutex_);
    return changed_.wait_for(guard.native(), timeout, [&]() REQUIRES(mutex_) { return waitsBegun_ >= count; });
  }
  std::size_t waitsBegun() const {
    MutexLock guard(mutex_);
    return waitsBegun_;
  }
  std::size_t sleeperCount() const {
    MutexLock guard(mutex_);
    return sleepers_.size();
  }

  std::optional<std::chrono::nanoseconds> realTimeUntil(std::uint64_t) const override { return std::nullopt; }
  void addSleeper(Sleeper& sleeper) const override {
    MutexLock guard(mutex_);
    sleepers_.insert(&sleeper);
    ++waitsBegun_;
    changed_.notify_all();
  }
  void removeSleeper(Sleeper& sleeper) const override {
    MutexLock guard(mutex_);
    sleepers_.erase(&sleeper);
    changed_.notify_all();
  }

 private:
  template <typename F>
  void moveTo(F to) {
    MutexLock guard(mutex_);
    now_.store(to(now_.load()));
    for (Sleeper* s : sleepers_) s->clockMoved();
  }

  std::atomic<std::uint64_t> now_;  // written under mutex_, read without it
  mutable Mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::set<Sleeper*> sleepers_ GUARDED_BY(mutex_);  // waits under way
  mutable std::size_t waitsBegun_ GUARDED_BY(mutex_) = 0;   // every addSleeper()
};

}  // namespace qf::testing
