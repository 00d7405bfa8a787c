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

// A message of page text, about `size` bytes: characters of one to four
// bytes written as they are, and quotes and line ends as escapes, the way a
// browser sends a page's text.
//   {"id":N,"text":"Grüße aus Köln, 日本語 \"…\"\n😀 …"}
inline std::string textMessage(std::size_t size, std::uint64_t id = 1) {
  std::string m = "{\"id\":" + std::to_string(id) + ",\"text\":\"";
  const std::string words =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \\\"zitiert\\\"\\n\xf0\x9f\x98\x80 ";
  while (m.size() + words.size() + 2 <= size) m += words;
  m += "\"}";
  return m;
}

}  // namespace qf::bench
