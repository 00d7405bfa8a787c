#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::bench {

// How messages travel to a peer: native-messaging frames (stdio peers) or
// LF-ended lines (straight to the server).
enum class Wire { frames, lines };

// The benchmark message of `size` bytes carrying `id`, ready to write.
std::string encode(Wire wire, std::size_t size, std::uint64_t id);

// The reply holds "id":N followed by the end of that value.
bool carriesId(std::string_view body, std::uint64_t id);

// Replies as they come off a descriptor, cut into whole messages.
class Reader {
 public:
  // Grows as replies need; kept small so that this process's RSS, which
  // every child's ru_maxrss starts from, stays small too.
  Reader() : buf_(64 * 1024) {}
  void reset() { start_ = end_ = 0; }

  // A complete message if one is buffered; valid until the next fill().
  std::optional<std::string_view> take(Wire wire);
  // Reads what the descriptor has: >0 bytes, 0 at its end, -1 when a
  // non-blocking descriptor has nothing now.
  ssize_t fill(int fd);
  // The next message, reading as long as it takes (or the phase allows).
  std::string_view takeBlocking(int fd, Wire wire);

 private:
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

void writeAll(int fd, std::string_view bytes);
void setNonBlocking(int fd);
// A connected TCP socket to 127.0.0.1:port, without Nagle's delay.
int connectLoopback(std::uint16_t port);

}  // namespace qf::bench
