#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qf {

// Reads a port setting: decimal digits with an optional leading sign, leading
// zeros allowed, nothing else at all (no spaces). "+" values must fit in 16
// bits; "-" values only as zero ("-0", "-000"). Nothing when unreadable.
std::optional<std::uint16_t> parsePortText(std::string_view text) noexcept;

}  // namespace qf
