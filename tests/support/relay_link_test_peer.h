#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/nw_connection.h"
#include "platform/uptime_clock.h"
#include "platform/value.h"
#include "relay/relay_config.h"
#include "relay/relay_link.h"

namespace qf {

// The tests' one way into a relay link: it makes private links with their own
// endpoint and clock, and reads the link's variable fields for assertions.
// It changes nothing in a link. Safe from any thread.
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
  };

  // A link of its own, not the process's shared one. `clock` must outlive
  // every send on the link.
  static std::shared_ptr<QFRelayLink> make(std::string host, std::uint16_t port, const UptimeClock& clock,
                                           std::size_t maxBufferBytes = kMaxReplyBuffer);
  // A private link made from `config` as the process's link is from the
  // environment's.
  static std::shared_ptr<QFRelayLink> make(const RelayConfig& config, const UptimeClock& clock);

  static Snapshot snapshot(QFRelayLink& link);

  static Value send(QFRelayLink& link, const std::string& line) { return link.send(line); }
};

}  // namespace qf
