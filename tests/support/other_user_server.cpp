/*
 * Forks a child that takes on another user's ids, listens on a TCP address, echoes what its
 * connections send and counts it. Parent and child share no memory after the fork and talk over a
 * socket pair: the child first sends its port, then one Tally for each byte the parent sends. The
 * constructor waits for the port, so the child is already listening when a port is known. The
 * child leaves when the parent's end closes, and the destructor kills and reaps it in any case.
 */
#include "other_user_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/tcp_peer.h"

namespace qf::testing {

namespace {

// Bounds both `conns` and the poll array in run(). At this count acceptAll() leaves further
// connections in the listen queue.
constexpr int kMaxConnections = 64;

// Everything below runs in the forked child: system calls only, no memory
// allocated, no locks taken (another thread of the parent may have held one
// when it forked).
struct Child {
  int controlFd;                    // the child's end of the control socket pair
  // Refers to a local of the constructor that forked, which stays alive because the child never
  // returns from it.
  const sockaddr_storage& address;  // where to listen
  int listenFd = -1;
  bool accepts;
  // The first connCount entries are in use, in no lasting order.
  int conns[kMaxConnections];
  int connCount = 0;
  OtherUserServer::Tally tally;
  char buffer[16384];

  // Closes every descriptor inherited from the parent but ours: a copy of a
  // parent's socket held here would keep that socket open.
  void closeInherited() {
    // Two ranges go round controlFd: with 7, they are 3 to 6 and 8 upwards, and 0 to 2 stay open.
    // With 3 the first range would be empty and is skipped.
    if (controlFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(controlFd) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(controlFd) + 1, ~0u, 0u);
  }

  // Groups and gid change before the uid, because giving up root also gives up the right to change
  // them. The socket is created after the switch so that it belongs to the new user.
  bool becomeAndListen(OtherUserServer::User user) {
    // Raw calls: the C library's versions take its locks to change every
    // thread's ids, and a lock may have been held when the parent forked.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, user.gid) != 0 ||
        ::syscall(SYS_setuid, user.uid) != 0 || ::geteuid() != user.uid) {
      return false;
    }
    const bool v6 = address.ss_family == AF_INET6;
    listenFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return false;
    const int one = 1;
    // Keeps an IPv6 listener from taking IPv4 connections on the same port as well.
    if (v6 && ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return false;
    sockaddr_storage addr = address;
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // getsockname writes the bound address back into `addr`, which gives the real port when 0 was
    // asked for.
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    return ::send(controlFd, &port, sizeof port, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof port);
  }

  void acceptAll() {
    while (accepts && connCount < kMaxConnections) {
      // The listener is non-blocking, so this fails once the queue is empty and ends the loop.
      // Accepted sockets do not inherit that on Linux; they block unless a call says otherwise.
      const int fd = ::accept4(listenFd, nullptr, nullptr, 0);
      if (fd < 0) return;
      conns[connCount++] = fd;
      ++tally.accepted;
      ++tally.open;
    }
  }

  // Reads and echoes what is there on connection `i`; false once it ended.
  bool serve(int i, int flags) {
    for (;;) {
      // With `flags` 0 this is one read, made after poll has reported the socket. With
      // MSG_DONTWAIT the loop goes on until nothing is left.
      const ssize_t n = ::recv(conns[i], buffer, sizeof buffer, flags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) break;
      tally.bytes += static_cast<std::uint64_t>(n);
      ssize_t done = 0;
      while (done < n) {
        const ssize_t w = ::send(conns[i], buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
      }
      if (flags == 0) return true;  // one read per wake-up
    }
    ::close(conns[i]);
    // The last connection fills the gap: closing the first of {5, 6, 7} leaves {7, 6}. When the
    // closed one is itself the last, it is copied onto itself and drops out with the count.
    conns[i] = conns[--connCount];
    --tally.open;
    return false;
  }

  void answer() {
    // Accepting and draining before the reply lets the tally include what had already reached the
    // sockets when the question was handled.
    acceptAll();
    for (int i = 0; i < connCount;) {
      // After a close, slot `i` holds another connection, so `i` must stay for that one to be
      // served too.
      if (serve(i, MSG_DONTWAIT)) ++i;
    }
    (void)!::send(controlFd, &tally, sizeof tally, MSG_NOSIGNAL);
  }

  [[noreturn]] void run() {
    for (;;) {
      pollfd fds[2 + kMaxConnections];
      fds[0] = {controlFd, POLLIN, 0};
      // With no events asked for, connections wait in the kernel's queue: a client can connect but
      // is never accepted.
      fds[1] = {listenFd, static_cast<short>(accepts ? POLLIN : 0), 0};
      for (int i = 0; i < connCount; ++i) fds[2 + i] = {conns[i], POLLIN, 0};
      const int count = 2 + connCount;
      if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
        if (errno == EINTR) continue;
        ::_exit(3);
      }
      if (fds[0].revents != 0) {
        char ask;
        if (::recv(controlFd, &ask, 1, 0) != 1) ::_exit(0);  // the parent is gone
        answer();
        // answer() may have closed and moved connections, so `fds` no longer matches `conns` and
        // has to be built again.
        continue;
      }
      if (fds[1].revents != 0) acceptAll();
      // Back to front, since serve() moves the last connection into a closed one's place.
      for (int i = count - 3; i >= 0; --i) {
        if (fds[2 + i].revents != 0) serve(i, 0);
      }
    }
  }
};

}  // namespace

std::optional<std::string> OtherUserServer::unavailable() {
  if (::geteuid() != 0) return std::string("a server of another user needs root to be made");
  if (nobody().uid == ::geteuid()) return std::string("this process runs as nobody: no other user to be");
  return std::nullopt;
}

OtherUserServer::User OtherUserServer::nobody() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwnam_r also returns 0 when there is no such user, leaving `found` null, so both are tested
  // before the fixed ids are used.
  if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return {found->pw_uid, found->pw_gid};
  }
  return {65534, 65534};
}

OtherUserServer::OtherUserServer(User user, bool accepts) : OtherUserServer(user, "127.0.0.1", 0, accepts) {}

OtherUserServer::OtherUserServer(User user, const std::string& address, std::uint16_t port, bool accepts) {
  sockaddr_storage where{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  } else {
    return;  // not started
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pair[0]);
    // The fields are filled by position, so this list has to follow the order in which Child
    // declares them.
    Child child{pair[1], where, -1, accepts, {}, 0, {}, {}};
    child.closeInherited();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (!child.becomeAndListen(user)) ::_exit(2);
    child.run();
  }
  ::close(pair[1]);
  controlFd_ = pair[0];
  std::uint16_t got = 0;
  // A child that fails closes its end by exiting. As the parent's copy of that end is closed too,
  // recv then returns 0 at once instead of waiting out the 10 s, and port_ is not set.
  if (pid_ > 0 && waitReadable(controlFd_, std::chrono::seconds(10)) &&
      ::recv(controlFd_, &got, sizeof got, MSG_WAITALL) == static_cast<ssize_t>(sizeof got)) {
    port_ = got;
  }
}

OtherUserServer::~OtherUserServer() {
  if (controlFd_ >= 0) ::close(controlFd_);
  // A failed fork leaves -1, and kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<OtherUserServer::Tally> OtherUserServer::tally(std::chrono::milliseconds timeout) {
  if (!started()) return std::nullopt;
  const char ask = 't';
  // MSG_NOSIGNAL turns a dead child into a failed send, where SIGPIPE could end the test process.
  if (::send(controlFd_, &ask, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
  Tally t;
  if (!waitReadable(controlFd_, timeout) ||
      ::recv(controlFd_, &t, sizeof t, MSG_WAITALL) != static_cast<ssize_t>(sizeof t)) {
    return std::nullopt;
  }
  return t;
}

std::optional<OtherUserServer::Tally> OtherUserServer::waitUntil(const std::function<bool(const Tally&)>& done,
                                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::optional<Tally> last = tally();
    // The last tally is returned whether or not `done` accepted it, so the caller has to check it;
    // nothing means that the child did not answer. At least one tally is taken, even with a
    // timeout of 0.
    if (!last || done(*last) || std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<OtherUserServer::Tally> OtherUserServer::waitForEnded(std::uint64_t accepted,
                                                                    std::chrono::milliseconds timeout) {
  // No open connections is also true before the first one arrives, hence the count: waiting for 2,
  // a tally of 1 accepted and 0 open does not end the wait.
  return waitUntil([accepted](const Tally& t) { return t.accepted >= accepted && t.open == 0; }, timeout);
}

}  // namespace qf::testing
