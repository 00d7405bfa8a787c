#include "relay/reply_line.h"

#include <cstring>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qf {

namespace {

// From this length on, a line taken from a buffer leaves with the buffer's
// storage rather than as a copy.
constexpr std::size_t kLongLine = 4u * 1024 * 1024;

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

std::optional<Value> parseReplyLine(std::string_view line) { return readJsonObject(line); }

ScanResult scanView(const ScanView& view) noexcept {
  ScanResult result;
  result.storage = view.storage.get();
  if (view.invalid) {
    result.kind = ScanResult::Kind::invalid;
    return result;
  }
  if (!view.storage) return result;  // nothing lent: a result no buffer applies
  const std::string_view s = *view.storage;
  // Only what came since the last check, and a cut-off sequence before it.
  result.valid = view.valid + validUtf8Prefix(s.substr(view.valid));
  const bool whole = result.valid == s.size();
  if (!whole && !isUtf8SequenceStart(s.substr(result.valid))) {
    result.kind = ScanResult::Kind::invalid;
    return result;
  }
  result.searched = view.searched;
  result.lineEndKnown = view.lineEndKnown;
  if (!result.lineEndKnown) {
    // Only the valid part can hold a line end (bytes of a cut-off sequence
    // are never LF). Before the first byte not taken is the LF of the line
    // taken last, never a CR, so the search may look back across it.
    const std::optional<std::size_t> lf = findLineEnd(s, view.searched, result.valid);
    result.lineEndKnown = lf.has_value();
    result.searched = lf.value_or(result.valid);
  }
  // A line is taken only once every buffered byte is valid; until then its end is kept.
  result.kind = result.lineEndKnown && whole ? ScanResult::Kind::lineEnd : ScanResult::Kind::pending;
  return result;
}

namespace {

// Positions counted from the first byte not taken, as in storage that starts there.
void rebase(ConnectionBuffer& buffer) {
  buffer.valid -= buffer.taken;
  buffer.searched -= buffer.taken;
  buffer.taken = 0;
}

}  // namespace

ScanView appendAndLend(ConnectionBuffer& buffer, std::string_view data, std::size_t maxBytes) {
  ScanView view;
  if (data.size() > maxBytes - std::min(maxBytes, buffer.bytes().size())) {
    buffer = ConnectionBuffer{};  // frees the bytes at once, unless a view still reads them
    view.dropped = true;
    return view;
  }
  if (!buffer.storage) {
    buffer.storage = std::make_shared<std::string>();
  } else if (buffer.lent) {
    // Another completion's view still reads the storage: leave it to that one.
    buffer.storage = std::make_shared<std::string>(buffer.bytes());
    rebase(buffer);
  }
  buffer.storage->append(data);
  buffer.lent = true;
  view.storage = buffer.storage;
  view.valid = buffer.valid;
  view.searched = buffer.searched;
  view.lineEndKnown = buffer.lineEndKnown;
  view.invalid = buffer.invalid;
  return view;
}

std::optional<std::string> applyScan(ConnectionBuffer& buffer, const ScanResult& result) {
  if (result.storage == nullptr || result.storage != buffer.storage.get()) return std::nullopt;
  buffer.lent = false;
  switch (result.kind) {
    case ScanResult::Kind::invalid: buffer.invalid = true; return std::nullopt;
    case ScanResult::Kind::pending:
      buffer.valid = result.valid;
      buffer.searched = result.searched;
      buffer.lineEndKnown = result.lineEndKnown;
      return std::nullopt;
    case ScanResult::Kind::lineEnd: {
      const std::size_t end = result.searched;
      if (end - buffer.taken >= kLongLine && buffer.storage->size() - end - 1 <= end - buffer.taken) {
        // A long line takes the storage with it, so that its bytes are not
        // held twice while it is parsed; the rest moves to storage of its own.
        auto rest = std::make_shared<std::string>(*buffer.storage, end + 1);
        std::string line = std::move(*buffer.storage);
        line.resize(end);
        line.erase(0, buffer.taken);
        buffer.storage = std::move(rest);
        buffer.taken = buffer.searched = 0;
        buffer.valid = buffer.storage->size();  // the whole buffer was valid
        buffer.lineEndKnown = false;
        return line;
      }
      std::string line = buffer.storage->substr(buffer.taken, end - buffer.taken);
      // The whole buffer was valid, so the rest is too; its search starts at its beginning.
      buffer.taken = buffer.searched = result.searched + 1;
      buffer.valid = result.valid;
      buffer.lineEndKnown = false;
      if (buffer.taken >= buffer.storage->size() - buffer.taken) {
        buffer.storage->erase(0, buffer.taken);
        rebase(buffer);
      }
      return line;
    }
  }
  return std::nullopt;
}

ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error) {
  if (!data.empty()) {
    const ScanView view = buffer.append(data);
    if (view.dropped) return ReplyStep{ReplyStep::Kind::closed, {}};
    // The line is consumed from here on, whatever it holds.
    if (const std::optional<std::string> line = buffer.apply(scanView(view))) {
      if (std::optional<Value> reply = parseReplyLine(*line))
        return ReplyStep{ReplyStep::Kind::reply, std::move(*reply)};
    }
  }
  if (isComplete || error) return ReplyStep{ReplyStep::Kind::closed, {}};
  return ReplyStep{};
}

}  // namespace qf
