#include "e2e/phases.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "e2e/failure.h"

namespace qf::bench {

namespace {

double nowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void writeMessage(const Channel& ch, std::string_view msg) {
  constexpr std::size_t kFitsInAPipe = 32 * 1024;
  if (msg.size() <= kFitsInAPipe) {
    writeAll(ch.writeFd, msg);
    return;
  }
  const int flags = ::fcntl(ch.writeFd, F_GETFL);
  ::fcntl(ch.writeFd, F_SETFL, flags | O_NONBLOCK);
  const bool oneFd = ch.writeFd == ch.readFd;
  while (!msg.empty()) {
    if (gTimedOut) fail("write");
    pollfd fds[2] = {{ch.writeFd, static_cast<short>(POLLOUT | (oneFd ? POLLIN : 0)), 0}, {ch.readFd, POLLIN, 0}};
    const int r = ::poll(fds, oneFd ? 1 : 2, 1000);
    if (r < 0 && errno != EINTR) failErrno("poll");
    if (r <= 0) continue;
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::write(ch.writeFd, msg.data(), msg.size());
      if (n > 0) msg.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) failErrno("write");
    }
    const short readable = oneFd ? fds[0].revents : fds[1].revents;
    if ((readable & (POLLIN | POLLERR | POLLHUP)) && ch.reader.fill(ch.readFd) == 0) {
      fail("the peer closed before replying");
    }
  }
  ::fcntl(ch.writeFd, F_SETFL, flags);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  k = std::clamp<std::size_t>(k, 1, v.size());
  return v[k - 1];
}

SeqFigures seqPhase(const Channel& ch, std::size_t size, int warmup, int n, int seconds, TaskStats* statsStart,
                    pid_t statsPid) {
  PhaseTimer timer(seconds);
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(n));
  SeqFigures f;
  for (int i = 0; i < warmup + n; ++i) {
    const std::uint64_t id = ch.nextId++;
    const std::string msg = encode(ch.wire, size, id);
    if (i == warmup && statsStart != nullptr) *statsStart = taskStats(statsPid);
    const double t0 = nowUs();
    writeMessage(ch, msg);
    const std::string_view reply = ch.reader.takeBlocking(ch.readFd, ch.wire);
    const double t1 = nowUs();
    if (!carriesId(reply, id)) ++f.bad;
    if (i >= warmup) lat.push_back(t1 - t0);
  }
  f.medUs = percentile(lat, 0.5);
  f.p99Us = percentile(lat, 0.99);
  return f;
}

BurstFigures burstPhase(const Channel& ch, std::size_t size, int n, int window, int seconds) {
  PhaseTimer timer(seconds);
  const int wfd = ch.writeFd;
  const int rfd = ch.readFd;
  setNonBlocking(wfd);
  setNonBlocking(rfd);
  const std::uint64_t base = ch.nextId;
  ch.nextId += static_cast<std::uint64_t>(n);
  BurstFigures f;
  int sent = 0, received = 0;
  std::string out;
  std::size_t outAt = 0;
  const double t0 = nowUs();
  while (received < n) {
    if (gTimedOut) fail("burst: " + std::to_string(received) + " of " + std::to_string(n) + " replies");
    const bool wantWrite = outAt < out.size() || (sent < n && sent - received < window);
    // One descriptor for both ways (a socket) or two (a child's pipes).
    pollfd fds[2] = {{rfd, POLLIN, 0}, {wfd, POLLOUT, 0}};
    nfds_t count = 1;
    if (wantWrite && wfd == rfd) {
      fds[0].events |= POLLOUT;
    } else if (wantWrite) {
      count = 2;
    }
    const int r = ::poll(fds, count, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      failErrno("poll");
    }
    if (r == 0) continue;
    const short writable = wfd == rfd ? fds[0].revents : fds[1].revents;
    if (wantWrite && (writable & (POLLOUT | POLLERR | POLLHUP))) {
      for (;;) {
        if (outAt == out.size()) {
          if (sent >= n || sent - received >= window) break;
          out = encode(ch.wire, size, base + static_cast<std::uint64_t>(sent));
          outAt = 0;
          ++sent;  // counted once its first byte may go; the window is what the peer holds
        }
        const ssize_t w = ::write(wfd, out.data() + outAt, out.size() - outAt);
        if (w < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          failErrno("write");
        }
        outAt += static_cast<std::size_t>(w);
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    for (;;) {
      const ssize_t got = ch.reader.fill(rfd);
      if (got == 0) fail("the peer closed during the burst");
      while (auto reply = ch.reader.take(ch.wire)) {
        if (received >= sent) fail("more replies than requests");
        if (!carriesId(*reply, base + static_cast<std::uint64_t>(received))) ++f.bad;
        ++received;
      }
      if (got < 0) break;
    }
  }
  f.mps = n / ((nowUs() - t0) / 1e6);
  return f;
}

}  // namespace qf::bench
