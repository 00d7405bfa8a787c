#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/value.h"

namespace qf {

// The context of one extension request: the input items the runtime delivers
// and the way to complete the request. Whoever runs the runtime (the stdio
// host, a test) makes one per request and says what completion does.
//
// Not shared between threads by this layer; completion runs on the caller's thread.
class NSExtensionContext {
 public:
  // Called with the items the request completes with, and the optional
  // completion handler the caller passed (empty when none).
  using CompletionHandler = std::function<void(bool expired)>;
  using Completion = std::function<void(std::vector<Value> items, CompletionHandler handler)>;

  NSExtensionContext(std::optional<std::vector<Value>> inputItems, Completion onComplete)
      : inputItems_(std::move(inputItems)), onComplete_(std::move(onComplete)) {}

  NSExtensionContext(const NSExtensionContext&) = delete;
  NSExtensionContext& operator=(const NSExtensionContext&) = delete;

  // A list of values of any kind; absent counts as empty for the reader.
  const std::optional<std::vector<Value>>& inputItems() const noexcept { return inputItems_; }

  void completeRequestReturningItems(std::vector<Value> items, CompletionHandler completionHandler) {
    if (onComplete_) onComplete_(std::move(items), std::move(completionHandler));
  }

 private:
  std::optional<std::vector<Value>> inputItems_;
  Completion onComplete_;
};

}  // namespace qf
