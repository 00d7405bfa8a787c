#include "platform/user_identity.h"

#include <algorithm>

namespace qf {

std::optional<std::uint32_t> UserIdentity::uid() const noexcept {
  if (text_.empty() || text_.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text_) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (value > 0xffff'ffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string UserIdentity::shown() const {
  const bool digits =
      !text_.empty() && std::all_of(text_.begin(), text_.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  return digits ? "uid " + text_ : text_;
}

}  // namespace qf
