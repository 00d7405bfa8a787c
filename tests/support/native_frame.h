#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qf::testing {

// Native-messaging frames as a browser writes them: a 4-byte length in the
// machine's own byte order, then that many bytes. The tests and the
// end-to-end benchmark both frame through here, so they speak one framing.
// Header-only and free of the host's code, so that a peer built from it checks
// the host from outside.

inline std::string frameHeader(std::uint32_t length) {
  std::string header(sizeof length, '\0');
  std::memcpy(header.data(), &length, sizeof length);
  return header;
}

inline std::string frame(std::string_view payload) {
  std::string out = frameHeader(static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The length held by the 4 bytes at `header`.
inline std::uint32_t frameLength(const char* header) {
  std::uint32_t length = 0;
  std::memcpy(&length, header, sizeof length);
  return length;
}

}  // namespace qf::testing
