#pragma once

#include <atomic>
#include <cstdint>

#include "platform/uptime_clock.h"

namespace qf::testing {

// An uptime clock that never moves on its own: tests set or advance it. It
// starts well away from 0, since 0 has a meaning of its own to the link
// ("never set"). Safe from any thread.
class FakeUptimeClock final : public UptimeClock {
 public:
  static constexpr std::uint64_t kStartNs = 1'000'000'000'000;  // 1000 s

  explicit FakeUptimeClock(std::uint64_t startNs = kStartNs) : now_(startNs) {}

  std::uint64_t nowNs() const override { return now_.load(); }
  void set(std::uint64_t ns) { now_.store(ns); }
  void advance(std::uint64_t ns) { now_.fetch_add(ns); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace qf::testing
