#include "platform/uptime_clock.h"

namespace qf {

namespace {

class SystemUptimeClock final : public UptimeClock {
 public:
  std::uint64_t nowNs() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  std::optional<std::chrono::nanoseconds> realTimeUntil(std::uint64_t deadlineNs) const override {
    const std::uint64_t now = nowNs();
    return std::chrono::nanoseconds(deadlineNs > now ? deadlineNs - now : 0);
  }
  // Real time moves on its own: nobody needs waking for it.
  void addSleeper(Sleeper&) const override {}
  void removeSleeper(Sleeper&) const override {}
};

}  // namespace

const UptimeClock& UptimeClock::system() {
  static const SystemUptimeClock clock;
  return clock;
}

}  // namespace qf
