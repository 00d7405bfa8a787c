#pragma once

#include <cstdint>

namespace qf {

// Monotonic uptime in nanoseconds, never smaller than an earlier reading.
// An interface so that tests can move time by hand.
class UptimeClock {
 public:
  virtual ~UptimeClock() = default;
  virtual std::uint64_t nowNs() const = 0;

  // The system's monotonic clock. Safe from any thread.
  static const UptimeClock& system();
};

}  // namespace qf
