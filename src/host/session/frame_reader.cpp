#include "host/session/frame_reader.h"

#include <cerrno>
#include <cstring>

#include "platform/descriptor.h"

namespace qf {

FrameReader::FrameReader(Source source, std::size_t chunk) : source_(std::move(source)), buffer_(chunk) {}

FrameReader FrameReader::forFd(int fd) {
  return FrameReader([fd](char* buffer, std::size_t size) { return static_cast<ssize_t>(readSome(fd, buffer, size)); });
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

template <class Use>
bool FrameReader::take(std::size_t n, Use&& use) {
  while (n > 0) {
    if (begin_ == end_ && !fill()) return false;
    const std::size_t k = std::min(n, end_ - begin_);
    use(std::string_view(buffer_.data() + begin_, k));
    begin_ += k;
    n -= k;
  }
  return true;
}

std::optional<FrameInfo> FrameReader::next(FrameSink& sink) {
  char header[sizeof(std::uint32_t)];
  std::size_t got = 0;
  if (!take(sizeof header, [&](std::string_view piece) {
        std::memcpy(header + got, piece.data(), piece.size());
        got += piece.size();
      })) {
    return std::nullopt;
  }
  FrameInfo frame;
  std::memcpy(&frame.length, header, sizeof frame.length);
  if (frame.length > kMaxIncomingFrame) {
    frame.oversized = true;
    if (!take(frame.length, [](std::string_view) {})) return std::nullopt;
    return frame;
  }
  sink.begin(frame.length);
  bool wanted = true;
  if (!take(frame.length, [&](std::string_view piece) { wanted = wanted && sink.take(piece); })) return std::nullopt;
  return frame;
}

namespace {

// Keeps the payload whole. It grows with the bytes that actually come, so a
// lying length costs nothing, and never past the length: the string's own
// doubling would overshoot it, up to twice the frame limit, for a chunk size
// other than 64 KiB.
class WholePayload final : public FrameSink {
 public:
  WholePayload(std::string& payload, std::size_t chunk) : payload_(payload), chunk_(chunk) {}
  void begin(std::uint32_t length) override { length_ = length; }
  bool take(std::string_view piece) override {
    while (!piece.empty()) {
      if (payload_.size() == payload_.capacity()) {
        std::string larger;  // reserve() on an empty string allocates just that
        larger.reserve(std::min<std::size_t>(length_, std::max(chunk_, 2 * payload_.capacity())));
        larger.append(payload_);
        payload_.swap(larger);
      }
      const std::size_t k = std::min(piece.size(), payload_.capacity() - payload_.size());
      payload_.append(piece.data(), k);
      piece.remove_prefix(k);
    }
    return true;
  }

 private:
  std::string& payload_;
  const std::size_t chunk_;
  std::size_t length_ = 0;
};

}  // namespace

std::optional<IncomingFrame> FrameReader::next() {
  IncomingFrame frame;
  WholePayload whole(frame.payload, buffer_.size());
  const std::optional<FrameInfo> info = next(whole);
  if (!info) return std::nullopt;
  frame.oversized = info->oversized;
  return frame;
}

}  // namespace qf
