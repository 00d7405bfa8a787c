#include "platform/uptime_clock.h"

#include <chrono>

namespace qf {

namespace {

class SystemUptimeClock final : public UptimeClock {
 public:
  std::uint64_t nowNs() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace

const UptimeClock& UptimeClock::system() {
  static const SystemUptimeClock clock;
  return clock;
}

}  // namespace qf
