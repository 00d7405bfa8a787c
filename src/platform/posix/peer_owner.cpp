#include "platform/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr long kAnswerWaitUs = 500'000;

// An address the way the kernel keeps it: v4-mapped addresses as IPv4.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One end of a look-up: an address and a port.
struct End {
  int family = AF_INET;
  std::array<unsigned char, 16> address{};  // network order; IPv4 in the first 4 bytes
  std::size_t addressBytes = 4;
  std::uint32_t scope = 0;  // an IPv6 link-local address's interface
  std::uint16_t port = 0;   // host order
};

End endOf(const asio::ip::address& given, std::uint16_t port = 0) {
  End end;
  end.port = port;
  const asio::ip::address address = unmapped(given);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  } else {
    end.family = AF_INET6;
    end.addressBytes = 16;
    end.scope = static_cast<std::uint32_t>(address.to_v6().scope_id());
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  }
  return end;
}

End endOf(const tcp::endpoint& endpoint) { return endOf(endpoint.address(), endpoint.port()); }

// A netlink socket of one protocol, for one request and its answer at a time,
// each bounded in time.
class NetlinkSocket {
 public:
  explicit NetlinkSocket(int protocol) : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol)) {
    if (fd_ < 0) return;
    const timeval wait{0, kAnswerWaitUs};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Sends `request` (a netlink message whose sequence number is set here) and
  // reads the answer to it. True with the start of an answer of type
  // `answerType` copied into `payload`; false when the kernel answered with
  // an error (`error` its number) or not at all (`error` 0).
  template <class Payload>
  bool ask(nlmsghdr& request, std::uint16_t answerType, Payload& payload, int& error) {
    error = 0;
    if (fd_ < 0) return false;
    const std::uint32_t seq = ++seq_;
    request.nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &request, request.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.nlmsg_len)) return false;

    // The answer is one message, or an error; anything else (an old answer
    // cannot be, on a socket of our own) is skipped, a few times at most.
    for (int datagrams = 0; datagrams < 4; ++datagrams) {
      alignas(nlmsghdr) unsigned char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // includes the receive timeout
      // NLMSG_OK and NLMSG_NEXT, without their mix of signed and unsigned.
      std::size_t left = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer);
      auto whole = [&left](const nlmsghdr* h) {
        return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
      };
      for (const unsigned char* at = buffer;;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(at);
        if (!whole(h)) break;
        const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
        at += step;
        left -= step;
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          nlmsgerr answer{};
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof answer.error)) {
            std::memcpy(&answer.error, NLMSG_DATA(h), sizeof answer.error);
            error = -answer.error;
          }
          return false;
        }
        if (h->nlmsg_type != answerType || h->nlmsg_len < NLMSG_LENGTH(sizeof payload)) return false;
        std::memcpy(&payload, NLMSG_DATA(h), sizeof payload);
        return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// What the kernel says of one socket.
struct Found {
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // 0: no process holds the socket
};

class DiagSocket {
 public:
  DiagSocket() : netlink_(NETLINK_SOCK_DIAG) {}

  // The TCP socket whose own end is `self` and whose peer is `peer`. The
  // kernel answers with the listener of `self`'s address and port when it
  // holds no such socket, so a peer of all zeros finds that listener.
  std::optional<Found> find(const End& self, const End& peer) {
    if (self.family != peer.family) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    request.body.sdiag_family = static_cast<std::uint8_t>(self.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(self.port);
    request.body.id.idiag_dport = htons(peer.port);
    std::memcpy(request.body.id.idiag_src, self.address.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, peer.address.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    inet_diag_msg msg{};
    int error = 0;
    if (!netlink_.ask(request.header, SOCK_DIAG_BY_FAMILY, msg, error)) return std::nullopt;  // ENOENT: no such socket
    return Found{msg.idiag_state, msg.idiag_uid, msg.idiag_inode};
  }

 private:
  NetlinkSocket netlink_;
};

// Who holds `socket`, the other end of a connection: its process, or for one
// that no process holds yet, the listener that will accept it.
std::optional<UserIdentity> ownerOf(const Found& socket, DiagSocket& diag, const End& self) {
  if (socket.inode != 0) return UserIdentity::ofUid(socket.uid);
  End any;
  any.family = self.family;
  const std::optional<Found> listener = diag.find(self, any);
  if (!listener || listener->state != TCP_LISTEN || listener->inode == 0) return std::nullopt;
  return UserIdentity::ofUid(listener->uid);
}

// The kernel's route to `to`, as `ip route get` asks for it: whether it is a
// local one. An unreachable address is no local one either.
std::optional<bool> routesLocally(const End& to) {
  struct {
    nlmsghdr header;
    rtmsg body;
    alignas(RTA_ALIGNTO) unsigned char attributes[RTA_SPACE(16) + RTA_SPACE(sizeof(std::uint32_t))];
  } request{};
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.rtm_family = static_cast<unsigned char>(to.family);
  request.body.rtm_dst_len = static_cast<unsigned char>(to.addressBytes * 8);
  std::size_t used = 0;
  auto add = [&](unsigned short type, const void* data, std::size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(request.attributes + used);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    used += RTA_SPACE(size);
  };
  add(RTA_DST, to.address.data(), to.addressBytes);
  if (to.scope != 0) add(RTA_OIF, &to.scope, sizeof to.scope);
  request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof request.body) + used);

  NetlinkSocket route(NETLINK_ROUTE);
  rtmsg answer{};
  int error = 0;
  if (route.ask(request.header, RTM_NEWROUTE, answer, error)) return answer.rtm_type == RTN_LOCAL;
  if (error == ENETUNREACH || error == EHOSTUNREACH) return false;
  return std::nullopt;
}

}  // namespace

std::optional<bool> isLocalAddress(const asio::ip::address& address) {
  if (isLoopback(address)) return true;
  return routesLocally(endOf(address));
}

bool socketOwnersNamed() { return true; }

PeerFinding findPeer(const tcp::endpoint& local, const tcp::endpoint& remote) {
  using Place = PeerFinding::Place;
  const End self = endOf(remote);
  const End peer = endOf(local);
  DiagSocket diag;
  const std::optional<Found> socket = diag.find(self, peer);
  // The connection's own other end: a peer on this machine, whatever its address.
  if (socket && socket->state != TCP_LISTEN) return {Place::local, ownerOf(*socket, diag, self)};
  // No socket of this connection here. A listener found instead is only the
  // one that takes connections to that address and port; it speaks for the
  // peer if the address is ours (a connection it has not taken in yet),
  // never for a peer on another machine.
  const std::optional<bool> ours = isLocalAddress(remote.address());
  if (!ours) return {Place::unknown, std::nullopt};
  if (!*ours) return {Place::remote, std::nullopt};
  if (socket && socket->inode != 0) return {Place::local, UserIdentity::ofUid(socket->uid)};
  return {Place::local, std::nullopt};
}

}  // namespace qf
