#include "relay/reply_line.h"

#include <cstring>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {

namespace {

// The first LF in s[from, to) not preceded by CR; a CR before `from` counts.
std::optional<std::size_t> findLineEnd(std::string_view s, std::size_t from, std::size_t to) noexcept {
  while (from < to) {
    const void* hit = std::memchr(s.data() + from, '\n', to - from);
    if (hit == nullptr) return std::nullopt;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (lf == 0 || s[lf - 1] != '\r') return lf;
    from = lf + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplyLineSplit> splitReplyLine(std::string_view buffer) noexcept {
  if (!isValidUtf8(buffer)) return std::nullopt;
  const auto lf = findLineEnd(buffer, 0, buffer.size());
  if (!lf) return std::nullopt;
  return ReplyLineSplit{buffer.substr(0, *lf), buffer.substr(*lf + 1)};
}

std::optional<Value> parseReplyLine(std::string_view line) {
  std::optional<Value> parsed = readJson(line);
  if (!parsed || parsed->kind() != Value::Kind::dictionary) return std::nullopt;
  return parsed;
}

ScanResult scanWindow(const ScanWindow& window) noexcept {
  if (window.invalid) return {ScanResult::Kind::invalid, 0};
  const std::string_view s = window.bytes;
  const std::size_t start = window.checked - window.offset;  // 0, or 1 for the context byte
  const std::size_t valid = start + validUtf8Prefix(s.substr(start));
  const bool whole = valid == s.size();
  if (!whole && !isUtf8SequenceStart(s.substr(valid))) return {ScanResult::Kind::invalid, 0};
  // Only the valid part can hold a line end (bytes of a cut-off sequence are never LF).
  if (const auto lf = findLineEnd(s, start, valid)) {
    // A line is taken only once every buffered byte is valid; until then, it is found again here.
    return {whole ? ScanResult::Kind::lineEnd : ScanResult::Kind::pending, window.offset + *lf};
  }
  return {ScanResult::Kind::pending, window.offset + valid};
}

ScanWindow appendAndWindow(ConnectionBuffer& buffer, std::string_view data, std::size_t maxBytes) {
  ScanWindow window;
  if (data.size() > maxBytes - std::min(maxBytes, buffer.bytes.size())) {
    buffer = ConnectionBuffer{};  // frees the bytes at once
    window.dropped = true;
    return window;
  }
  buffer.bytes.append(data);
  window.checked = buffer.checked;
  window.invalid = buffer.invalid;
  if (!buffer.invalid) {
    window.offset = buffer.checked > 0 ? buffer.checked - 1 : 0;
    window.bytes.assign(buffer.bytes, window.offset);
  }
  return window;
}

std::optional<std::string> applyScan(ConnectionBuffer& buffer, const ScanResult& result) {
  switch (result.kind) {
    case ScanResult::Kind::invalid:
      buffer.invalid = true;
      return std::nullopt;
    case ScanResult::Kind::pending:
      buffer.checked = result.position;
      return std::nullopt;
    case ScanResult::Kind::lineEnd: {
      std::string line = buffer.bytes.substr(0, result.position);
      buffer.bytes.erase(0, result.position + 1);
      buffer.checked = 0;
      return line;
    }
  }
  return std::nullopt;
}

ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error) {
  if (!data.empty()) {
    const ScanWindow window = buffer.append(data);
    if (window.dropped) return ReplyStep{ReplyStep::Kind::closed, {}};
    // The line is consumed from here on, whatever it holds.
    if (const std::optional<std::string> line = buffer.apply(scanWindow(window))) {
      if (std::optional<Value> reply = parseReplyLine(*line)) return ReplyStep{ReplyStep::Kind::reply, std::move(*reply)};
    }
  }
  if (isComplete || error) return ReplyStep{ReplyStep::Kind::closed, {}};
  return ReplyStep{};
}

}  // namespace qf
