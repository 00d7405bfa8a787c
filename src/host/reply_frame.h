#pragma once

#include <cstdint>
#include <string>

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
// by a failure reply that says so; a reply too large is never written whole.
std::string encodeReplyFrame(const Value& reply);

}  // namespace qf
