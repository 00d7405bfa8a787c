#include "platform/json_escape.h"

#include <cstdint>
#include <cstring>

#include <boost/json/detail/sse2.hpp>

namespace qf {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr bool hasByteBelow(std::uint64_t w, std::uint8_t n) { return ((w - kOnes * n) & ~w & kHighBits) != 0; }
constexpr bool hasByte(std::uint64_t w, std::uint8_t c) { return hasByteBelow(w ^ (kOnes * c), 1); }

constexpr bool isEscaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* const run = p;
    // The serializer's own scan, sixteen bytes at a time where the machine
    // has SSE2 (it finds nothing without); then eight at a time while none
    // needs an escape, a test exact for "any", so that the byte loop below
    // runs at most eight bytes.
    p += boost::json::detail::count_unescaped(p, static_cast<std::size_t>(end - p));
    for (std::uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, sizeof w);
      if (hasByteBelow(w, 0x20) || hasByte(w, '"') || hasByte(w, '\\')) break;
    }
    while (p < end && !isEscaped(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) return;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
}

}  // namespace qf
