#include "relay/reply_line.h"

#include <cstring>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {

std::optional<ReplyLineSplit> splitReplyLine(std::string_view buffer) noexcept {
  if (!isValidUtf8(buffer)) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    const void* hit = std::memchr(buffer.data() + from, '\n', buffer.size() - from);
    if (hit == nullptr) return std::nullopt;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    if (lf == 0 || buffer[lf - 1] != '\r') return ReplyLineSplit{buffer.substr(0, lf), buffer.substr(lf + 1)};
    from = lf + 1;
  }
}

std::optional<Value> parseReplyLine(std::string_view line) {
  std::optional<Value> parsed = readJson(line);
  if (!parsed || parsed->kind() != Value::Kind::dictionary) return std::nullopt;
  return parsed;
}

ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error) {
  if (!data.empty()) {
    const std::string all = buffer.append(data);
    if (const auto split = splitReplyLine(all)) {
      buffer.replace(split->rest);  // the line is consumed from here on, whatever it holds
      if (std::optional<Value> reply = parseReplyLine(split->line)) {
        return ReplyStep{ReplyStep::Kind::reply, std::move(*reply)};
      }
    }
  }
  if (isComplete || error) return ReplyStep{ReplyStep::Kind::closed, {}};
  return ReplyStep{};
}

}  // namespace qf
