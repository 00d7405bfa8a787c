#pragma once

#include <optional>

#include "platform/extension_context.h"
#include "platform/value.h"
#include "relay/send_report.h"

namespace qf {

// Serves native messages from the extension's script: takes the message out
// of each request, relays it to the companion server, and completes the
// request with the reply. Every request is completed exactly once, with
// exactly one item; anything that goes wrong becomes a failure reply.
//
// Stateless: any number of requests may run at once on different threads.
// beginRequest blocks its thread until the reply is there (up to about 14 s).
class SafariWebExtensionHandler {
 public:
  SafariWebExtensionHandler() = default;  // init

  // `report`, when given, receives what the link did for this request
  // (relay/send_report.h), and "bad-message" as its failure when the message
  // is refused here.
  void beginRequest(NSExtensionContext& context, SendReport* report = nullptr);

 private:
  // The message (absent when there is none) turned into a request line and
  // sent; "bad-message" when it cannot be written as one.
  Value relay(const std::optional<Value>& message, SendReport* report);
};

}  // namespace qf
