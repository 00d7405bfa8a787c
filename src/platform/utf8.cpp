#include "platform/utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qf {

std::size_t validUtf8Prefix(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case; take eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

bool isUtf8SequenceStart(std::string_view bytes) noexcept {
  // A proper prefix of a valid sequence is what validation stops at for want of bytes.
  if (bytes.empty() || bytes.size() > 3) return false;
  std::string padded(bytes);
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (need <= bytes.size()) return false;
  // Complete it with the smallest continuation the lead byte allows, then validate.
  for (std::size_t k = bytes.size(); k < need; ++k) {
    std::uint8_t next = 0x80;
    if (k == 1 && lead == 0xE0) next = 0xA0;
    if (k == 1 && lead == 0xF0) next = 0x90;
    padded.push_back(static_cast<char>(next));
  }
  return isValidUtf8(padded);
}

bool isValidUtf8(std::string_view bytes) noexcept { return validUtf8Prefix(bytes) == bytes.size(); }

}  // namespace qf
