#include "relay/relay_link.h"

#include <atomic>

#include "platform/process_settings.h"
#include "relay/relay_config.h"

namespace qf {

namespace {

// The shared link's spares, until it is made.
std::atomic<std::size_t>& sparesForShared() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

QFRelayLink::QFRelayLink(std::string host, std::uint16_t port, const UptimeClock& clock, std::size_t maxBufferBytes,
                         NWParameters params, std::size_t maxSpares)
    : host(std::move(host)),
      port(port),
      clock(clock),
      maxBufferBytes(maxBufferBytes),
      params(std::move(params)),
      maxSpares(maxSpares) {}

void QFRelayLink::keepSpareConnections(std::size_t count) { sparesForShared().store(count); }

QFRelayLink& QFRelayLink::shared() {
  // Thread-safe one-time creation; the settings are first needed here.
  // Never destroyed: callbacks of its connections may run until the process ends.
  // The owning pointer itself is what stays reachable, so that the link is
  // kept on purpose rather than leaked.
  static std::shared_ptr<QFRelayLink>* const link = [] {
    const RelayConfig config = readRelayConfig(processSettings());
    return new std::shared_ptr<QFRelayLink>(new QFRelayLink(config.host, config.port, UptimeClock::system(),
                                                            kMaxReplyBuffer, NWParameters{config.trustedServerUsers},
                                                            sparesForShared().load()));
  }();
  return **link;
}

bool QFRelayLink::keepsBufferFor(const NWConnection& c) const { return c.state() != NWConnection::State::cancelled; }

void QFRelayLink::retire(std::shared_ptr<NWConnection> c) {
  forget(c);
  c->cancel();
}

void QFRelayLink::forget(std::shared_ptr<NWConnection> c) {
  if (conn == c) conn.reset();
  bufs.erase(c->identity());
}

}  // namespace qf
