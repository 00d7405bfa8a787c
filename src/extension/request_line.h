#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/compact_json_writer.h"
#include "platform/value.h"

namespace qf {

// What is relayed: a message that is a JSON object JSON can hold, as its
// request line, the message as compact JSON followed by one LF, which is then
// its only raw line feed. Two ways in, one line for the same message.

// For a message as a value: nothing when it is not a string-keyed dictionary
// or holds anything JSON cannot represent.
std::optional<std::string> makeRequestLine(const Value& message);

// For a message as JSON text, written while the text is read, piece by piece,
// with no tree of values: the line makeRequestLine gives for what readJson
// makes of the whole text, byte for byte, and nothing where that gives
// nothing (a text that is not a JSON object, or holds a number beyond the
// range of a double). Used by one thread; not movable, the writer writes
// into the line it holds.
class RequestLineWriter {
 public:
  // `sizeHint`: the length of the text when it is known; the line takes about as much.
  explicit RequestLineWriter(std::size_t sizeHint = 0);
  RequestLineWriter(const RequestLineWriter&) = delete;
  RequestLineWriter& operator=(const RequestLineWriter&) = delete;

  // False once the text can make no line: the rest need not be given.
  bool write(std::string_view piece);
  // The end of the text: the line, or nothing. Call once.
  std::optional<std::string> finish();

 private:
  std::string line_;
  CompactJsonWriter writer_;  // writes into line_
};

}  // namespace qf
