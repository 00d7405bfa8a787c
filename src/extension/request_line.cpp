#include "extension/request_line.h"

#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {

std::optional<std::string> makeRequestLine(const Value& message) {
  if (!message.isStringKeyedDictionary()) return std::nullopt;
  std::string line;
  if (!appendJson(message, line)) return std::nullopt;
  if (!isValidUtf8(line)) return std::nullopt;
  line.push_back('\n');
  return line;
}

}  // namespace qf
