#include "platform/window_setting.h"

#include <charconv>

namespace qf {

std::optional<std::size_t> parseWindowText(std::string_view text) noexcept {
  // from_chars takes digits alone for an unsigned number: no sign, no spaces.
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < 1 || value > kMaxWindow) return std::nullopt;
  return value;
}

std::size_t windowFromSetting(const std::optional<std::string>& value) noexcept {
  if (!value) return kDefaultWindow;
  return parseWindowText(*value).value_or(kDefaultWindow);
}

}  // namespace qf
