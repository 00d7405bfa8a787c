#pragma once
// A UTF-8 test for the fuzz models, kept apart from the project's own so that
// the two can be compared.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf_fuzz {

// Where a byte string stands as UTF-8 text: valid; cut off (a sequence at the
// end lacks bytes that could still make it valid); or invalid for good.
enum class Utf8State { valid, cutOff, invalid };

// Strict UTF-8 by decoding each character to its code point: a lead byte gives
// the length, continuation bytes must be 10xxxxxx, and the code point must
// need that many bytes, not be a surrogate and not pass U+10FFFF. For a
// sequence cut off by the end, the code points it could still become form a
// range; it is only cut off if that range holds an allowed one.
inline Utf8State modelUtf8State(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t least;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b >> 5) == 0x6) {
      len = 2, cp = b & 0x1F, least = 0x80;
    } else if ((b >> 4) == 0xE) {
      len = 3, cp = b & 0x0F, least = 0x800;
    } else if ((b >> 3) == 0x1E) {
      len = 4, cp = b & 0x07, least = 0x10000;
    } else {
      return Utf8State::invalid;  // a continuation byte or 0xF8..0xFF in lead position
    }
    const std::size_t present = std::min(len, s.size() - i);
    for (std::size_t k = 1; k < present; ++k) {
      const unsigned c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return Utf8State::invalid;
      cp = (cp << 6) | (c & 0x3F);
    }
    const unsigned missingBits = static_cast<unsigned>(6 * (len - present));
    std::uint32_t lo = cp << missingBits;
    std::uint32_t hi = lo | ((std::uint32_t{1} << missingBits) - 1);
    lo = std::max(lo, least);
    hi = std::min<std::uint32_t>(hi, 0x10FFFF);
    const bool possible = lo <= hi && !(lo >= 0xD800 && hi <= 0xDFFF);
    if (!possible) return Utf8State::invalid;  // overlong, surrogate or too large, whatever follows
    if (present < len) return Utf8State::cutOff;
    i += len;
  }
  return Utf8State::valid;
}

inline bool modelValidUtf8(std::string_view s) { return modelUtf8State(s) == Utf8State::valid; }

}  // namespace qf_fuzz
