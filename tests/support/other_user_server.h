#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace qf::testing {

// A TCP server of another user of this machine: a child process that drops to
// that user before it makes its listening socket (on 127.0.0.1 unless told
// otherwise), so the kernel knows the socket, and every connection it accepts,
// as that user's. It echoes what it receives and counts it. Making one needs
// root (tests run as root in CI); see QF_NEED_OTHER_USER.
//
// The child uses system calls only, so it may be forked from a process with
// threads. It ends with this object, or when this process ends (it watches a
// socket whose other end only this process holds).
class OtherUserServer {
 public:
  struct User {
    uid_t uid;
    gid_t gid;
  };
  // What the server has taken in: connections accepted, bytes received on
  // them, and how many of those have not ended yet.
  struct Tally {
    std::uint64_t accepted = 0;
    std::uint64_t bytes = 0;
    std::uint64_t open = 0;
  };

  // Why no such server can be made here, or nothing when it can.
  static std::optional<std::string> unavailable();
  // The user database's "nobody", or uid and gid 65534 without one.
  static User nobody();

  // With `accepts` false the child only listens: connections stay in its
  // listen queue, never held by a process.
  explicit OtherUserServer(User user, bool accepts = true);
  // Listening on `address` (an IPv6 one for IPv6 only; "0.0.0.0" on every
  // IPv4 address) and `port` (0: an ephemeral one).
  OtherUserServer(User user, const std::string& address, std::uint16_t port, bool accepts = true);
  ~OtherUserServer();
  OtherUserServer(const OtherUserServer&) = delete;
  OtherUserServer& operator=(const OtherUserServer&) = delete;

  // False when the child could not become the user or listen.
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The tally once the child has taken in everything that had reached it:
  // queued connections accepted, received bytes read. Nothing when the child
  // does not answer within `timeout`.
  std::optional<Tally> tally(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Asks until `done` holds for a tally, for at most `timeout`; the last tally.
  std::optional<Tally> waitUntil(const std::function<bool(const Tally&)>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Until `accepted` connections were accepted and all of them ended.
  std::optional<Tally> waitForEnded(std::uint64_t accepted,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int controlFd_ = -1;  // to the child: its port first, then a tally for each byte sent
  std::uint16_t port_ = 0;
};

}  // namespace qf::testing

// Skips the test when no other user's server can be made here, and fails it
// instead under CI (the CI variable set), where a suite that cannot run is a
// failure. Use at the top of a test body.
#define QF_NEED_OTHER_USER()                                                           \
  if (const auto qfWhyNot = ::qf::testing::OtherUserServer::unavailable()) {           \
    if (std::getenv("CI") != nullptr) FAIL() << *qfWhyNot << " (CI runs every suite)"; \
    GTEST_SKIP() << *qfWhyNot;                                                         \
  }
