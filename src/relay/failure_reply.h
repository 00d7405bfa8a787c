#pragma once

#include <string_view>

#include "platform/value.h"

namespace qf {

// The reasons of the failure replies made on this side of the wire.
inline constexpr std::string_view kBadMessage = "bad-message";
inline constexpr std::string_view kConnectFailed = "connect-failed";
inline constexpr std::string_view kNoReply = "no-reply";
inline constexpr std::string_view kClosed = "closed";

// A new dictionary with exactly "ok": false and "reason": `reason`.
Value failureReply(std::string_view reason);

}  // namespace qf
