#pragma once

#include <optional>

#include "platform/value.h"

namespace qf {

// An item of an extension request: an optional user-info dictionary from keys
// of any kind to values of any kind. Items travel as foreign objects inside
// values (Value::object), so a list of input items can hold anything.
// Immutable once shared; safe to read from any thread.
class NSExtensionItem final : public ForeignObject {
 public:
  NSExtensionItem() = default;
  explicit NSExtensionItem(std::optional<Value> userInfo) : userInfo_(std::move(userInfo)) {}

  // Absent, or a dictionary (Value of kind dictionary).
  const std::optional<Value>& userInfo() const noexcept { return userInfo_; }
  void setUserInfo(std::optional<Value> userInfo) { userInfo_ = std::move(userInfo); }

 private:
  std::optional<Value> userInfo_;
};

}  // namespace qf
