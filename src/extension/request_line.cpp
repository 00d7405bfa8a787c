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

RequestLineWriter::RequestLineWriter(std::size_t sizeHint) : writer_(line_) { line_.reserve(sizeHint + 1); }

bool RequestLineWriter::write(std::string_view piece) { return writer_.write(piece); }

std::optional<std::string> RequestLineWriter::finish() {
  // The reader takes only UTF-8 and the writer adds only ASCII, so unlike a
  // value's, the text needs no check for it.
  if (writer_.finish() != CompactJsonWriter::Outcome::object) return std::nullopt;
  line_.push_back('\n');
  return std::move(line_);
}

}  // namespace qf
