#include "platform/user_identity.h"

#include <algorithm>

namespace qf {

std::string UserIdentity::shown() const {
  const bool digits =
      !text_.empty() && std::all_of(text_.begin(), text_.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  return digits ? "uid " + text_ : text_;
}

}  // namespace qf
