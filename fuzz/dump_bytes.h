#pragma once
// Printing byte strings in a fuzz target's failure report, so that control
// bytes and invalid UTF-8 show as escapes.
#include <cstdio>
#include <string_view>

namespace qf_fuzz {

inline void dump(const char* name, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes): \"", name, s.size());
  for (const char ch : s) {
    const unsigned c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') std::fputc(static_cast<int>(c), stderr);
    else std::fprintf(stderr, "\\x%02X", c);
  }
  std::fputs("\"\n", stderr);
}

}  // namespace qf_fuzz
