#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qf {

// Checks the JSON text of an object and writes it compactly as it reads it,
// piece by piece, without a tree of values: what it appends is byte for byte
// what writeJson(readJson(text)) gives, under the same reader's rules (numbers
// that are not integers converted exactly, whatever the length of their
// exponent, strict UTF-8, no unpaired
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
    // JSON cannot carry: written with that number as it stands in the text
    // (an exponent of ten digits or more as 999999999, json_exponent_cap.h),
    // so that reading the text back gives the same values. (Such a number
    // under a key that comes again later is gone, as in a tree, and does not
    // count: so no text can be refused at the number itself.)
    objectJsonCannotHold,
  };

  explicit CompactJsonWriter(std::string& out);
  ~CompactJsonWriter();
  CompactJsonWriter(CompactJsonWriter&&) noexcept;
  CompactJsonWriter& operator=(CompactJsonWriter&&) = delete;

  // The next piece of the text. False once no piece can make it the text of
  // an object: the rest need not be given.
  bool write(std::string_view piece);
  // The end of the text. On notAnObject `out` is as it was before.
  Outcome finish();
  // After finish(): the object's members, each key once.
  std::size_t members() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf
