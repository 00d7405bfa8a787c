#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nw_connection.h"
#include "platform/uptime_clock.h"
#include "platform/value.h"
#include "relay/relay_config.h"
#include "relay/relay_link.h"

namespace qf {

// The tests' one way into a relay link: it makes private links with their own
// endpoint and clock, and reads the link's variable fields for assertions.
// It changes no field of a link; for tests of contention it can hold a link's
// lock, or make a connection and run one exchange on it as send() does. Safe
// from any thread.
class QFRelayLinkTestPeer {
 public:
  // The link's variable fields, read together under its lock.
  struct Snapshot {
    std::optional<NWConnection::Identity> conn;  // the shared connection, if any
    bool inFlight = false;
    std::int64_t remakes = 0;
    bool giveUp = false;
    std::uint64_t giveUpAt = 0;
    std::map<NWConnection::Identity, std::string> bufs;
    std::vector<NWConnection::Identity> spares;  // the latest last
  };

  // A link of its own, not the process's shared one. `clock` must outlive
  // every send on the link.
  static std::shared_ptr<QFRelayLink> make(std::string host, std::uint16_t port, const UptimeClock& clock,
                                           std::size_t maxBufferBytes = kMaxReplyBuffer, NWParameters params = {},
                                           std::size_t maxSpares = 0);
  // A private link made from `config` as the process's link is from the
  // environment's.
  static std::shared_ptr<QFRelayLink> make(const RelayConfig& config, const UptimeClock& clock);

  static Snapshot snapshot(QFRelayLink& link);

  static Value send(QFRelayLink& link, const std::string& line) { return link.send(line); }

  // A new connection, made as send() makes one (under the link's lock, within
  // the connect wait), and kept nowhere.
  static std::shared_ptr<NWConnection> makeConn(QFRelayLink& link);
  // One exchange on `c`, as send() runs it (without the link's lock).
  static Value exchange(QFRelayLink& link, const std::shared_ptr<NWConnection>& c, const std::string& line);

  // Holds a link's lock for its scope, as a send does through its connect
  // wait.
  class LockHold {
   public:
    explicit LockHold(QFRelayLink& link);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

   private:
    QFRelayLink& link_;
  };
};

}  // namespace qf
