// One request through the relay link on its reused connection, against an
// echo server in another process, next to a plain blocking socket doing the
// same round trip with the same server: the difference is the link's own cost
// (its queue hops, buffer and JSON work), on top of what TCP costs anyway.
//
// Both processes float between CPUs unless the caller pins them; a wakeup on
// another CPU can cost more than the work measured, so compare the two
// figures from one run, or run under `taskset -c 0` as scripts/bench does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/echo_server.h"
#include "common/message.h"
#include "platform/uptime_clock.h"
#include "relay/relay_link.h"
#include "support/relay_link_test_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;

// Made on first use, before any link exists, so the server is forked from a
// process without threads. Stopped when the benchmarks end.
bench::EchoServerProcess& server() {
  static bench::EchoServerProcess s(bench::EchoMode::lines, 3600s);
  return s;
}

QFRelayLink& link() {
  // Kept to the end of the process: its connection's callbacks may still run then.
  static auto* const l =
      new std::shared_ptr<QFRelayLink>(QFRelayLinkTestPeer::make("127.0.0.1", server().port(), UptimeClock::system()));
  return **l;
}

void BM_LinkSend(benchmark::State& state) {
  const std::string line = bench::message(static_cast<std::size_t>(state.range(0))) + "\n";
  QFRelayLink& l = link();
  for (auto _ : state) {
    const Value reply = l.send(line);
    if (!reply.find("id")) {
      const std::optional<Value> reason = reply.find("reason");
      const auto text = reason ? reason->asString() : std::nullopt;
      state.SkipWithError(("no echo: " + std::string(text.value_or("?"))).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LinkSend)->ArgName("size")->Arg(100)->Arg(4096)->UseRealTime();

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Writes the line and reads its echo back, which is the same number of bytes.
  bool roundTrip(const std::string& line, std::string& buf) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buf.resize(line.size());
    for (std::size_t got = 0; got < line.size();) {
      const ssize_t n = ::recv(fd_, buf.data() + got, line.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return buf.back() == '\n';
  }

 private:
  int fd_;
  bool ok_ = false;
};

void BM_RawSocketRoundTrip(benchmark::State& state) {
  const std::string line = bench::message(static_cast<std::size_t>(state.range(0))) + "\n";
  RawClient client(server().port());
  if (!client.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!client.roundTrip(line, buf)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RawSocketRoundTrip)->ArgName("size")->Arg(100)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace qf
