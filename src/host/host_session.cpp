#include "host/host_session.h"

#include <cerrno>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "extension/message_key.h"
#include "extension/safari_web_extension_handler.h"
#include "host/frame_reader.h"
#include "host/reply_frame.h"
#include "host/write_all.h"
#include "platform/extension_context.h"
#include "platform/extension_item.h"
#include "platform/json.h"
#include "relay/failure_reply.h"

namespace qf {

namespace {

// One request through the handler, as the extension runtime would make it.
Value serve(SafariWebExtensionHandler& handler, const IncomingFrame& frame, SendReport* report) {
  const std::string_view key = currentMessageKey();
  std::optional<Value> message;
  if (!frame.oversized) message = readJson(frame.payload);
  auto item = std::make_shared<NSExtensionItem>(
      message ? Value::dictionary({{key, std::move(*message)}}) : Value::dictionary({}));

  Value reply = failureReply(kBadMessage);  // replaced by what the request completes with
  NSExtensionContext context({{Value::object(std::move(item))}},
                             [&](std::vector<Value> items, NSExtensionContext::CompletionHandler) {
                               if (items.empty()) return;
                               const auto done = items.front().asObject<NSExtensionItem>();
                               if (!done || !done->userInfo()) return;
                               if (auto found = done->userInfo()->find(key)) reply = std::move(*found);
                             });
  handler.beginRequest(context, report);
  return reply;
}

}  // namespace

int runHostSession(int in, int out, const MessageLog& log) {
  FrameReader frames = FrameReader::forFd(in);
  SafariWebExtensionHandler handler;
  while (std::optional<IncomingFrame> frame = frames.next()) {
    MessageLog::Entry logged(log, *frame);  // does nothing while the log is off
    const std::string reply = encodeReplyFrame(serve(handler, *frame, logged.report()), logged.replacedBy());
    const bool written = writeAll(out, reply);
    logged.end(reply.size());
    if (!written) break;  // the browser has gone
  }
  return 0;
}

}  // namespace qf
