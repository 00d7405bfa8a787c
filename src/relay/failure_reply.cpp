#include "relay/failure_reply.h"

namespace qf {

namespace {

Value make(std::string_view reason) {
  return Value::dictionary({{"ok", Value::boolean(false)}, {"reason", Value::string(reason)}});
}

}  // namespace

Value failureReply(std::string_view reason) {
  // Values are immutable, so the common replies are made once and shared.
  static const Value badMessage = make(kBadMessage);
  static const Value connectFailed = make(kConnectFailed);
  static const Value noReply = make(kNoReply);
  static const Value closed = make(kClosed);
  if (reason == kBadMessage) return badMessage;
  if (reason == kConnectFailed) return connectFailed;
  if (reason == kNoReply) return noReply;
  if (reason == kClosed) return closed;
  return make(reason);
}

}  // namespace qf
