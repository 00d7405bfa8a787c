#include "host/window_setting.h"

namespace qf {

std::optional<std::size_t> parseWindowText(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxWindow) return std::nullopt;  // before it can grow past any size
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::size_t windowFromSetting(const std::optional<std::string>& value) noexcept {
  if (!value) return kDefaultWindow;
  return parseWindowText(*value).value_or(kDefaultWindow);
}

}  // namespace qf
