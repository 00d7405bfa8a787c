// What judging a new connection's peer costs: the kernel look-up of the
// owner of the other end, for a connection the server has accepted (one
// netlink exchange) and for one still in its listen queue (two: the socket,
// then its listener), next to what a new loopback connection costs anyway
// (connect, accept and close with plain blocking sockets). A peer on another
// machine costs two as well: the socket the kernel does not find, then the
// route that shows its address is not this machine's. A new connection pays
// one look-up; a reused one pays nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_owner.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using tcp = boost::asio::ip::tcp;

tcp::endpoint endpointOf(const sockaddr_in& addr) {
  return {boost::asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port)};
}

// A listener on 127.0.0.1 with an ephemeral port; closed when destroyed.
struct Listening {
  Listening() {
    sockaddr_in addr = qf::testing::loopbackAddress(0);
    socklen_t len = sizeof addr;
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port = ntohs(addr.sin_port);
  }
  ~Listening() { ::close(fd); }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  std::uint16_t port = 0;
};

// Closes with RST, so that a long run leaves no TIME_WAIT sockets behind to
// use up the ephemeral ports.
void abortiveClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Arg: 1 when the server has accepted the connection, 0 when it waits in the
// listen queue (the usual case right after connect).
void BM_PeerOwnerLookup(benchmark::State& state) {
  Listening server;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote = qf::testing::loopbackAddress(server.port);
  if (!server.ok || ::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    state.SkipWithError("no loopback connection");
    if (client >= 0) ::close(client);
    return;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const int accepted = state.range(0) != 0 ? ::accept(server.fd, nullptr, nullptr) : -1;
  const tcp::endpoint localEnd = endpointOf(local);
  const tcp::endpoint remoteEnd = endpointOf(remote);
  for (auto _ : state) {
    const PeerFinding peer = findPeer(localEnd, remoteEnd);
    if (!peer.owner) {
      state.SkipWithError("the kernel did not tell");
      break;
    }
    benchmark::DoNotOptimize(peer);
  }
  if (accepted >= 0) ::close(accepted);
  ::close(client);
}
BENCHMARK(BM_PeerOwnerLookup)->ArgName("accepted")->Arg(0)->Arg(1)->UseRealTime();

// A peer on another machine, as values only (no traffic): a documentation
// address, which no machine here holds.
void BM_RemotePeerLookup(benchmark::State& state) {
  const tcp::endpoint localEnd(boost::asio::ip::make_address("192.0.2.1"), 40000);
  const tcp::endpoint remoteEnd(boost::asio::ip::make_address("192.0.2.7"), 8078);
  for (auto _ : state) {
    const PeerFinding peer = findPeer(localEnd, remoteEnd);
    if (peer.place != PeerFinding::Place::remote) {
      state.SkipWithError("the kernel did not place it");
      break;
    }
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_RemotePeerLookup)->UseRealTime();

// A new loopback connection without any check, for scale.
void BM_LoopbackConnectAcceptClose(benchmark::State& state) {
  Listening server;
  if (!server.ok) {
    state.SkipWithError("no listener");
    return;
  }
  const sockaddr_in remote = qf::testing::loopbackAddress(server.port);
  for (auto _ : state) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rc = ::connect(client, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    const int accepted = rc == 0 ? ::accept(server.fd, nullptr, nullptr) : -1;
    abortiveClose(client);
    if (accepted < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    ::close(accepted);
  }
}
BENCHMARK(BM_LoopbackConnectAcceptClose)->UseRealTime();

}  // namespace
}  // namespace qf
