#include "e2e/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/message.h"
#include "e2e/failure.h"
#include "support/native_frame.h"

namespace qf::bench {

namespace {

// Past Chromium's limit towards a host: the stream is out of step.
constexpr std::uint32_t kMaxReplyFrame = 64u << 20;

}  // namespace

std::string encode(Wire wire, std::size_t size, std::uint64_t id) {
  const std::string json = message(size, id);
  return wire == Wire::lines ? json + "\n" : testing::frame(json);
}

bool carriesId(std::string_view body, std::uint64_t id) {
  const std::string pattern = "\"id\":" + std::to_string(id);
  for (std::size_t at = body.find(pattern); at != std::string_view::npos; at = body.find(pattern, at + 1)) {
    const std::size_t after = at + pattern.size();
    if (after < body.size() && (body[after] == ',' || body[after] == '}' || body[after] == ' ')) return true;
  }
  return false;
}

std::optional<std::string_view> Reader::take(Wire wire) {
  const std::size_t avail = end_ - start_;
  const char* p = buf_.data() + start_;
  std::size_t len = 0, used = 0;
  if (wire == Wire::lines) {
    const void* lf = std::memchr(p, '\n', avail);
    if (lf == nullptr) return std::nullopt;
    len = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    used = len + 1;
  } else {
    if (avail < 4) return std::nullopt;
    const std::uint32_t n = testing::frameLength(p);
    if (n > kMaxReplyFrame) fail("a reply frame above 64 MiB: the stream is out of step");
    if (avail < 4 + std::size_t{n}) return std::nullopt;
    p += 4;
    len = n;
    used = 4 + std::size_t{n};
  }
  start_ += used;
  return std::string_view(p, len);
}

ssize_t Reader::fill(int fd) {
  if (start_ > 0 && (start_ == end_ || end_ == buf_.size())) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    if (gTimedOut) fail("read");
    const ssize_t n = ::read(fd, buf_.data() + end_, buf_.size() - end_);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno == EINTR && !gTimedOut) continue;
    failErrno("read");
  }
}

std::string_view Reader::takeBlocking(int fd, Wire wire) {
  for (;;) {
    if (auto m = take(wire)) return *m;
    if (fill(fd) == 0) fail("the peer closed before replying");
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (gTimedOut) fail("write");
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR && !gTimedOut) {
      continue;
    } else {
      failErrno("write");
    }
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    failErrno("connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace qf::bench
