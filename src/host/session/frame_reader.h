#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Where next(sink) hands a frame's payload as its bytes are read, so that
// they need not be kept whole.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A frame of `length` bytes begins (never above kMaxIncomingFrame).
  virtual void begin(std::uint32_t length) = 0;
  // Its next bytes, in order; `piece` points into the read buffer during the
  // call. False when the rest is not wanted: it is still read, and dropped.
  virtual bool take(std::string_view piece) = 0;
};

// The frame next(sink) read.
struct FrameInfo {
  std::uint32_t length = 0;
  bool oversized = false;  // longer than kMaxIncomingFrame; the sink saw nothing of it
};

// Reads frames from a byte source (stdin). Memory held is a fixed read buffer,
// plus the current frame when it is read whole. Used by one thread.
class FrameReader {
 public:
  // Like read(2): bytes read, 0 at end of input, -1 on error (EINTR is retried).
  using Source = std::function<ssize_t(char* buffer, std::size_t size)>;
  explicit FrameReader(Source source, std::size_t chunk = 64 * 1024);
  // Reads `fd`, waiting for input when it is non-blocking.
  static FrameReader forFd(int fd);

  // The next complete frame, or nothing at the end of input; a frame cut off
  // by the end of input is dropped.
  std::optional<IncomingFrame> next();
  // The same, with the payload handed to `sink` as it comes rather than kept.
  // The sink has seen the start of a frame that the end of input cuts off.
  std::optional<FrameInfo> next(FrameSink& sink);

 private:
  // Refills the buffer; false at end of input or on error.
  bool fill();
  // Hands the next `n` buffered or fresh bytes to `use`, piece by piece;
  // false at end of input.
  template <class Use>
  bool take(std::size_t n, Use&& use);

  Source source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace qf
