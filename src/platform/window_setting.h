#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_settings.h"

namespace qf {

// The window (QF_EXT_WINDOW): how many messages the host may have in flight at
// once, read from stdin and not yet answered on stdout.
//
// One at a time: each frame is read once the previous reply is written.
inline constexpr std::size_t kDefaultWindow = 1;
// Each message in flight may hold a connection to the companion and a thread
// of the host; beyond this many a companion gains nothing a user would notice.
inline constexpr std::size_t kMaxWindow = 64;

// Reads a window setting: decimal digits only (leading zeros allowed; no sign,
// no spaces), from 1 to kMaxWindow. Nothing when unreadable or out of range.
std::optional<std::size_t> parseWindowText(std::string_view text) noexcept;

// The window a setting's value gives: the value when readable, else the
// default, 1; no value at all is the default too.
std::size_t windowFromSetting(const std::optional<std::string>& value) noexcept;

}  // namespace qf
