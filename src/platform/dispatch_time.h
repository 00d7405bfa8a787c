#pragma once

#include <cstdint>

#include "platform/uptime_clock.h"

namespace qf {

// A wait deadline: a point on an uptime clock, the real one or a test's.
struct DispatchTime {
  const UptimeClock* clock;
  std::uint64_t uptimeNs;

  // Now plus `seconds` on `clock`.
  static DispatchTime after(const UptimeClock& clock, double seconds) {
    return {&clock, clock.nowNs() + static_cast<std::uint64_t>(seconds * 1e9)};
  }
  bool passed() const { return clock->nowNs() >= uptimeNs; }
};

// Now plus `seconds` on the system's clock.
inline DispatchTime dispatchTimeAfter(double seconds) { return DispatchTime::after(UptimeClock::system(), seconds); }

}  // namespace qf
