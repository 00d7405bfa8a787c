#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qf {

// Checks the JSON text of an object and writes it compactly as it reads it,
// piece by piece, without a tree of values: what it appends is byte for byte
// what writeJson(readJson(text)) gives, under the same reader's rules (numbers
// that are not integers converted exactly, strict UTF-8, no unpaired
// surrogates, nesting up to kMaxJsonDepth), a key that comes twice included:
// its later value stands in its first place.
//
// Memory: the text written, and the positions of the keys of each open
// object (to find a key that comes twice). An object holding a key twice is
// rewritten when it ends, at the cost of one more copy of that object.
// Used by one thread.
class CompactJsonWriter {
 public:
  enum class Outcome {
    notAnObject,  // malformed, cut off, nested too deep, or another kind of value
    object,       // written, and JSON can hold all of it
    // An object holding a number beyond the range of a double (1e400), which
    // JSON cannot carry: written with that number as it stands in the text,
    // so that reading the text back gives the same values. (With
    // OnUnholdable::stop the text is read no further than that number.)
    objectJsonCannotHold,
  };
  // What a number beyond the range of a double does: ends the writing at once
  // (when the object would be refused anyway), or is kept as it stands.
  enum class OnUnholdable { stop, keep };

  CompactJsonWriter(std::string& out, OnUnholdable onUnholdable);
  ~CompactJsonWriter();
  CompactJsonWriter(CompactJsonWriter&&) noexcept;
  CompactJsonWriter& operator=(CompactJsonWriter&&) = delete;

  // The next piece of the text. False once no piece can make it an object
  // JSON will take (with OnUnholdable::stop, one it can hold); finish() then
  // says which.
  bool write(std::string_view piece);
  // The end of the text. On notAnObject (and objectJsonCannotHold with
  // OnUnholdable::stop) `out` is as it was before.
  Outcome finish();
  // After finish(): the object's members, each key once.
  std::size_t members() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf
