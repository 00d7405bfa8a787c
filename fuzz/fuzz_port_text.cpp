// parsePortText against a model of the port setting's rules, written out
// separately: every byte string either gives the model's port or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "relay/port_text.h"

namespace {

// Sign, then one or more digits and nothing else. With '+' or no sign the
// value may not pass 65535 at any step; with '-' it may not drop below zero at
// any step, so only zeros get through.
std::optional<long> modelPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int sign = 1;
  std::string_view digits = text;
  if (text.front() == '+') {
    digits.remove_prefix(1);
  } else if (text.front() == '-') {
    sign = -1;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (const char c : digits) {
    if (!(c >= '0' && c <= '9')) return std::nullopt;
    value = value * 10 + sign * (c - '0');
    if (value > 65535 || value < 0) return std::nullopt;
  }
  return value;
}

[[noreturn]] void fail(std::string_view text, std::optional<long> want, std::optional<std::uint16_t> got) {
  std::fprintf(stderr, "port text of %zu bytes: want %ld, got %ld (-1: nothing)\n", text.size(), want ? *want : -1L,
               got ? static_cast<long>(*got) : -1L);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint16_t> got = qf::parsePortText(text);
  const std::optional<long> want = modelPort(text);
  if (got.has_value() != want.has_value()) fail(text, want, got);
  if (got && static_cast<long>(*got) != *want) fail(text, want, got);
  return 0;
}
