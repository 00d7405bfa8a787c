#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qf {

// Largest frame the browser may send a host (64 MiB). A longer one is never
// allocated: its payload is read and thrown away in small pieces.
inline constexpr std::uint32_t kMaxIncomingFrame = 64u * 1024 * 1024;

// One native-messaging frame from the browser: a 4-byte length in native byte
// order, then that many bytes of UTF-8 JSON.
struct IncomingFrame {
  bool oversized = false;  // longer than kMaxIncomingFrame; payload discarded
  std::string payload;
};

// Reads frames from a byte source (stdin). Memory held is the current frame
// plus a fixed read buffer. Used by one thread.
class FrameReader {
 public:
  // Like read(2): bytes read, 0 at end of input, -1 on error (EINTR is retried).
  using Source = std::function<ssize_t(char* buffer, std::size_t size)>;
  explicit FrameReader(Source source, std::size_t chunk = 64 * 1024);
  static FrameReader forFd(int fd);

  // The next complete frame, or nothing at the end of input; a frame cut off
  // by the end of input is dropped.
  std::optional<IncomingFrame> next();

 private:
  // Refills the buffer; false at end of input or on error.
  bool fill();
  // Takes up to `n` buffered or fresh bytes; false at end of input.
  bool take(std::size_t n, std::string* into);

  Source source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace qf
