#include "extension/safari_web_extension_handler.h"

#include <memory>
#include <string>
#include <vector>

#include "extension/message_key.h"
#include "extension/request_line.h"
#include "platform/extension_item.h"
#include "relay/failure_reply.h"
#include "relay/relay_link.h"

namespace qf {

void SafariWebExtensionHandler::beginRequest(NSExtensionContext& context, SendReport* report) {
  // Only the first input item counts, and only when it is an extension item.
  std::shared_ptr<const NSExtensionItem> item;
  const auto& inputItems = context.inputItems();
  if (inputItems && !inputItems->empty()) item = inputItems->front().asObject<NSExtensionItem>();

  // Decided once per request; the reply goes under the same key.
  const std::string_view key = currentMessageKey();

  std::optional<Value> message;
  if (item && item->userInfo()) message = item->userInfo()->find(key);

  Value reply = relay(message, report);

  auto replyItem = std::make_shared<NSExtensionItem>();
  replyItem->setUserInfo(Value::dictionary({{key, std::move(reply)}}));
  std::vector<Value> items;
  items.push_back(Value::object(std::move(replyItem)));
  context.completeRequestReturningItems(std::move(items), nullptr);
}

Value SafariWebExtensionHandler::relay(const std::optional<Value>& message, SendReport* report) {
  std::optional<std::string> line;
  if (message) line = makeRequestLine(*message);
  if (!line) {
    if (report != nullptr) report->failure = kBadMessage;
    return failureReply(kBadMessage);
  }
  // The link comes into being with the first message that gets this far.
  return QFRelayLink::shared().send(*line, report);
}

}  // namespace qf
