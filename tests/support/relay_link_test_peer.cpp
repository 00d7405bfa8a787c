#include "support/relay_link_test_peer.h"

#include "platform/mutex.h"

namespace qf {

std::shared_ptr<QFRelayLink> QFRelayLinkTestPeer::make(std::string host, std::uint16_t port,
                                                       const UptimeClock& clock, std::size_t maxBufferBytes) {
  return std::shared_ptr<QFRelayLink>(new QFRelayLink(std::move(host), port, clock, maxBufferBytes));
}

std::shared_ptr<QFRelayLink> QFRelayLinkTestPeer::make(const RelayConfig& config, const UptimeClock& clock) {
  return std::shared_ptr<QFRelayLink>(new QFRelayLink(config.host, config.port, clock, kMaxReplyBuffer,
                                                      NWParameters{config.trustedServerUsers}));
}

QFRelayLinkTestPeer::Snapshot QFRelayLinkTestPeer::snapshot(QFRelayLink& link) {
  MutexLock guard(link.lock);
  Snapshot s;
  if (link.conn) s.conn = link.conn->identity();
  s.inFlight = link.inFlight;
  s.remakes = link.remakes;
  s.giveUp = link.giveUp;
  s.giveUpAt = link.giveUpAt;
  for (const auto& [identity, buffer] : link.bufs) s.bufs.emplace(identity, buffer.bytes());
  return s;
}

}  // namespace qf
