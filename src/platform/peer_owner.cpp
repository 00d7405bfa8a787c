#include "platform/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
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

// One end of a look-up: an address (v4-mapped addresses as IPv4, the way the
// kernel keeps them) and a port.
struct End {
  int family = AF_INET;
  std::array<unsigned char, 16> address{};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;                  // host order
};

End endOf(const tcp::endpoint& endpoint) {
  End end;
  end.port = endpoint.port();
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  } else {
    end.family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  }
  return end;
}

// What the kernel says of one socket.
struct Found {
  std::uint8_t state = 0;
  UserId uid = 0;
  std::uint32_t inode = 0;  // 0: no process holds the socket
};

class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ < 0) return;
    const timeval wait{0, kAnswerWaitUs};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // The TCP socket whose own end is `self` and whose peer is `peer`; a peer of
  // all zeros finds the listener of `self`'s address and port.
  std::optional<Found> find(const End& self, const End& peer) {
    if (fd_ < 0 || self.family != peer.family) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } request{};
    const std::uint32_t seq = ++seq_;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = static_cast<std::uint8_t>(self.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(self.port);
    request.body.id.idiag_dport = htons(peer.port);
    std::memcpy(request.body.id.idiag_src, self.address.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, peer.address.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    // The answer is one message, or an error; anything else (an old answer
    // cannot be, on a socket of our own) is skipped, a few times at most.
    for (int datagrams = 0; datagrams < 4; ++datagrams) {
      alignas(nlmsghdr) unsigned char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;  // includes the receive timeout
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
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        inet_diag_msg msg;
        std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
        return Found{msg.idiag_state, msg.idiag_uid, msg.idiag_inode};
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace

bool isLoopback(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::optional<UserId> peerOwner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const End self = endOf(remote);
  const End peer = endOf(local);
  DiagSocket diag;
  const std::optional<Found> socket = diag.find(self, peer);
  if (!socket) return std::nullopt;
  if (socket->inode != 0) return socket->uid;
  End any;
  any.family = self.family;
  const std::optional<Found> listener = diag.find(self, any);
  if (!listener || listener->state != TCP_LISTEN || listener->inode == 0) return std::nullopt;
  return listener->uid;
}

bool admitsPeer(const tcp::endpoint& local, const tcp::endpoint& remote, const std::vector<UserId>& trusted) {
  if (!isLoopback(remote.address())) return true;
  const std::optional<UserId> owner = peerOwner(local, remote);
  return owner && std::find(trusted.begin(), trusted.end(), *owner) != trusted.end();
}

}  // namespace qf
