#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qf::bench {

// A message of the extension's usual shape, padded to exactly `size` bytes
// (when `size` leaves room for the fixed part): compact, ASCII, keys in sorted
// order, so whatever re-serialises it writes the same bytes back.
//   {"id":N,"pad":"xxx…","type":"get","url":"https://example.com/"}
inline std::string message(std::size_t size, std::uint64_t id = 1) {
  std::string m = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
  const std::string tail = "\",\"type\":\"get\",\"url\":\"https://example.com/\"}";
  if (size > m.size() + tail.size()) m.append(size - m.size() - tail.size(), 'x');
  m += tail;
  return m;
}

}  // namespace qf::bench
