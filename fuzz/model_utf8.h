#pragma once
// A UTF-8 test for the fuzz models, kept apart from the project's own so that
// the two can be compared.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf_fuzz {

// Strict UTF-8 by decoding each character to its code point: a lead byte gives
// the length, continuation bytes must be 10xxxxxx, and the code point must
// need that many bytes, not be a surrogate and not pass U+10FFFF. A sequence
// cut off by the end is invalid.
inline bool modelValidUtf8(std::string_view s) {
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
      return false;  // a continuation byte or 0xF8..0xFF in lead position
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < least) return false;                     // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;   // surrogate
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace qf_fuzz
