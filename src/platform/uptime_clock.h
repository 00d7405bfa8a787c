#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qf {

// Monotonic uptime in nanoseconds, never smaller than an earlier reading.
// An interface so that tests can move time by hand, waits with deadlines
// included: a thread that waits registers as a sleeper meanwhile, and a clock moved
// by hand wakes every sleeper when it moves, so that a 4 s timeout can be
// tested in microseconds.
class UptimeClock {
 public:
  // Something that waits for a deadline on this clock.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    // The clock moved: look at it again. Called with the clock's own lock
    // held, so it must be quick and take no lock that is held while calling
    // into the clock.
    virtual void clockMoved() = 0;
  };

  virtual ~UptimeClock() = default;
  // Safe from any thread, takes no lock.
  virtual std::uint64_t nowNs() const = 0;

  // How much real time may pass before a wait for `deadlineNs` must look
  // at the clock again. Nothing: only when the clock moves, since it does
  // not move on its own. Safe from any thread, takes no lock.
  virtual std::optional<std::chrono::nanoseconds> realTimeUntil(std::uint64_t deadlineNs) const = 0;
  // A sleeper registers for the length of one wait. Safe from any thread.
  virtual void addSleeper(Sleeper& sleeper) const = 0;
  virtual void removeSleeper(Sleeper& sleeper) const = 0;

  // The system's monotonic clock. Safe from any thread.
  static const UptimeClock& system();
};

}  // namespace qf
