#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace qf {

// Browsers drop the whole connection on a host frame above 1 MiB, so a host
// never writes one.
inline constexpr std::size_t kMaxOutgoingFrame = 1024 * 1024;

// What a reply that cannot be framed is replaced with, as a failure reply.
inline constexpr std::string_view kReplyTooLarge = "reply-too-large";
inline constexpr std::string_view kReplyNotJson = "reply-not-json";

// The frame for a reply: 4-byte native-order length, then the reply as JSON.
// A reply above kMaxOutgoingFrame, or one JSON cannot represent, is replaced
// by a failure reply that says so, and `replacedBy` (when given) is set to its
// reason; otherwise it is left as it was.
std::string encodeReplyFrame(const Value& reply, std::optional<std::string_view>* replacedBy = nullptr);

}  // namespace qf
