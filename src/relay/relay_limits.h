#pragma once

#include <cstddef>
#include <cstdint>

namespace qf {

// The relay link's fixed limits, beside where the companion server is
// (relay_config.h). A message takes at most two connect waits and two reply
// waits: about 14 s.

// How long a new connection may take to become ready.
inline constexpr double kConnectWaitSeconds = 3.0;

// How long an exchange waits for its reply line after sending.
inline constexpr double kReplyWaitSeconds = 4.0;

// Dead first replies in a row that open the give-up period.
inline constexpr std::int64_t kDeadRepliesToGiveUp = 3;

// How long the give-up period lasts after it was last opened or extended, in
// uptime nanoseconds (600 s).
inline constexpr std::uint64_t kGiveUpPeriodNs = 600'000'000'000;

// Bytes a connection may hold without a line end before it counts as broken
// (16 MiB).
inline constexpr std::size_t kMaxReplyBuffer = 16u * 1024 * 1024;

}  // namespace qf
