#include "relay/port_text.h"

namespace qf {

std::optional<std::uint16_t> parsePortText(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::nullopt;  // a sign alone
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Fail as soon as the running value leaves 0...65535.
    value = negative ? value * 10 - digit : value * 10 + digit;
    if (value > 65535 || value < 0) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace qf
