#include "host/frame_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qf {

FrameReader::FrameReader(Source source, std::size_t chunk) : source_(std::move(source)), buffer_(chunk) {}

FrameReader FrameReader::forFd(int fd) {
  return FrameReader([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); });
}

bool FrameReader::fill() {
  if (ended_) return false;
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = source_(buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

bool FrameReader::take(std::size_t n, std::string* into) {
  while (n > 0) {
    if (begin_ == end_ && !fill()) return false;
    const std::size_t k = std::min(n, end_ - begin_);
    if (into != nullptr) into->append(buffer_.data() + begin_, k);
    begin_ += k;
    n -= k;
  }
  return true;
}

std::optional<IncomingFrame> FrameReader::next() {
  std::string header;
  if (!take(sizeof(std::uint32_t), &header)) return std::nullopt;
  std::uint32_t length;
  std::memcpy(&length, header.data(), sizeof length);

  IncomingFrame frame;
  if (length > kMaxIncomingFrame) {
    frame.oversized = true;
    if (!take(length, nullptr)) return std::nullopt;
    return frame;
  }
  // Grows with the bytes that actually come, so a lying length costs nothing,
  // and never past the length: the string's own doubling would overshoot it,
  // up to twice the frame limit, for a chunk size other than 64 KiB.
  std::string& payload = frame.payload;
  while (payload.size() < length) {
    if (payload.size() == payload.capacity()) {
      std::string larger;  // reserve() on an empty string allocates just that
      larger.reserve(std::min<std::size_t>(length, std::max(buffer_.size(), 2 * payload.capacity())));
      larger.append(payload);
      payload.swap(larger);
    }
    if (!take(std::min<std::size_t>(length, payload.capacity()) - payload.size(), &payload)) return std::nullopt;
  }
  return frame;
}

}  // namespace qf
