#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"
#include "relay/relay_limits.h"

namespace qf {

// The reply line rules, without sockets or locks.
//
// A line ends at the first LF not immediately preceded by CR (a CR LF pair is
// part of the line), and a line is only taken while every buffered byte forms
// valid UTF-8: a buffer ending in a cut-off sequence yields no line until the
// sequence is completed, and one holding a sequence that can never be UTF-8
// yields no line again.
struct ReplyLineSplit {
  std::string_view line;  // before the line end, CR LF pairs included
  std::string_view rest;  // after it
};
std::optional<ReplyLineSplit> splitReplyLine(std::string_view buffer) noexcept;

// The reply a line stands for: a JSON object (white space around it allowed),
// checked and written compactly in one pass and handed back as that text
// (readJsonObject), so that a reply passed on unchanged is never a tree.
// Nothing for any other line: empty, malformed, or another kind of value.
std::optional<Value> parseReplyLine(std::string_view line);

// A connection's bytes received and not yet taken as a line, with how far
// they have been looked at, so that the work of taking lines is in proportion
// to the bytes received however they are cut: a chunk is checked for UTF-8 on
// its own (with the at most three bytes of a sequence it may complete), and
// the search for a line end goes on from where it stopped, also while a line
// end already found waits for the bytes after it to become valid. Bounded: a
// peer that sends more without a line end is treated as a broken connection.
// Its owner guards it (the link: under its lock); only a lent view is read
// without that guard.
struct ConnectionBuffer {
  ConnectionBuffer() = default;
  // Moved, never copied: a copy would share the storage it appends to.
  ConnectionBuffer(ConnectionBuffer&&) = default;
  ConnectionBuffer& operator=(ConnectionBuffer&&) = default;

  // The bytes not yet taken as a line.
  std::string_view bytes() const noexcept {
    return storage ? std::string_view(*storage).substr(taken) : std::string_view();
  }

  // The bytes not yet taken are storage[taken, end). Taken lines leave the
  // front only once they are at least half of it, so that taking a line
  // never moves all the rest; a line of 4 MiB or more leaves with the storage
  // itself, and the rest gets storage of its own. Shared with the view of the completion under
  // way, which reads it without the owner's lock; nothing changes it until
  // that view's result is applied (`lent`).
  std::shared_ptr<std::string> storage;
  std::size_t taken = 0;
  // Positions in storage, from `taken` on.
  std::size_t valid = 0;      // [taken, valid) is valid UTF-8 and ends on a character boundary
  std::size_t searched = 0;   // [taken, searched) holds no line end; searched <= valid
  bool lineEndKnown = false;  // the byte at `searched` is a line end, waiting for the rest to become valid
  bool invalid = false;       // holds a sequence that can never be UTF-8: no line until the buffer is dropped
  bool lent = false;          // a view of `storage` is out: an append before its result copies first
};

// What is still to be examined in a buffer, lent out so that the examination
// needs no lock: the storage as it was after the append, read only, with the
// buffer's positions. Checking for UTF-8 goes on from `valid`, the search for
// a line end from `searched` (the byte before it is read too: a CR there
// matters), unless one is known already.
struct ScanView {
  std::shared_ptr<const std::string> storage;
  std::size_t valid = 0;
  std::size_t searched = 0;
  bool lineEndKnown = false;
  bool invalid = false;
  bool dropped = false;  // the buffer overflowed, or its connection is gone: no reply can come of it
};

// What examining a view found, in storage positions.
struct ScanResult {
  enum class Kind { invalid, pending, lineEnd };
  Kind kind = Kind::pending;
  const std::string* storage = nullptr;  // which bytes were examined: a result is for them only
  std::size_t valid = 0;                 // the new `valid`
  std::size_t searched = 0;              // the new `searched`; for lineEnd, where the line end is
  bool lineEndKnown = false;
};
ScanResult scanView(const ScanView& view) noexcept;

// The two updates of a buffer per completion. Appending past `maxBytes`
// empties the buffer and gives a dropped view. apply() returns the line when
// it takes one; the rest stays, to be searched from its start when more data
// comes (it is valid UTF-8 already). A result for storage the buffer no
// longer holds changes nothing.
ScanView appendAndLend(ConnectionBuffer& buffer, std::string_view data, std::size_t maxBytes);
std::optional<std::string> applyScan(ConnectionBuffer& buffer, const ScanResult& result);

// Where a reader keeps a connection's buffer: the link keeps it under its
// lock, a test or fuzzer in a plain ConnectionBuffer.
class ReplyBuffer {
 public:
  virtual ~ReplyBuffer() = default;
  virtual ScanView append(std::string_view data) = 0;
  virtual std::optional<std::string> apply(const ScanResult& result) = 0;
};

class PlainReplyBuffer final : public ReplyBuffer {
 public:
  explicit PlainReplyBuffer(std::size_t maxBytes = kMaxReplyBuffer) : maxBytes_(maxBytes) {}
  ScanView append(std::string_view data) override { return appendAndLend(buffer, data, maxBytes_); }
  std::optional<std::string> apply(const ScanResult& result) override { return applyScan(buffer, result); }
  ConnectionBuffer buffer;

 private:
  std::size_t maxBytes_;
};

// What one receive completion comes to.
struct ReplyStep {
  enum class Kind { readMore, reply, closed };
  Kind kind = Kind::readMore;
  Value reply;  // for Kind::reply: a string-keyed dictionary
};

// The work of one receive completion that is still wanted by its exchange:
// with non-empty data, append it and take at most one line (thrown away when
// it is not a JSON object); then, if no reply came of it, the end of the
// stream or an error means "closed"; otherwise read more. Data goes before the
// end-of-stream flag, so a reply that arrives with the end still counts. A
// dropped buffer means "closed".
ReplyStep takeReplyStep(ReplyBuffer& buffer, std::string_view data, bool isComplete, bool error);

}  // namespace qf
