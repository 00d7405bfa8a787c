#pragma once

#include <cstddef>
#include <string_view>

namespace qf {

// Strict UTF-8, as text decoding accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF, and no sequence cut off at the end.
bool isValidUtf8(std::string_view bytes) noexcept;

// The length of the longest prefix of `bytes` that is valid UTF-8 and ends on
// a character boundary. Equals bytes.size() exactly when the whole is valid.
std::size_t validUtf8Prefix(std::string_view bytes) noexcept;

// Whether `bytes` (non-empty) is the start of a valid sequence cut off before
// its end: more bytes could still make it valid UTF-8.
bool isUtf8SequenceStart(std::string_view bytes) noexcept;

}  // namespace qf
