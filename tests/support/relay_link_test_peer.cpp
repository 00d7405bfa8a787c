#include "support/relay_link_test_peer.h"

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace qf {

std::shared_ptr<QFRelayLink> QFRelayLinkTestPeer::make(std::string host, std::uint16_t port, const UptimeClock& clock,
                                                       std::size_t maxBufferBytes, NWParameters params,
                                                       std::size_t maxSpares) {
  return std::shared_ptr<QFRelayLink>(
      new QFRelayLink(std::move(host), port, clock, maxBufferBytes, std::move(params), maxSpares));
}

std::shared_ptr<QFRelayLink> QFRelayLinkTestPeer::make(const RelayConfig& config, const UptimeClock& clock) {
  return std::shared_ptr<QFRelayLink>(
      new QFRelayLink(config.host, config.port, clock, kMaxReplyBuffer, NWParameters{config.trustedServerUsers}));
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
  for (const std::shared_ptr<NWConnection>& c : link.spares) s.spares.push_back(c->identity());
  return s;
}

std::shared_ptr<NWConnection> QFRelayLinkTestPeer::makeConn(QFRelayLink& link) {
  MutexLock guard(link.lock);
  return link.makeConn();
}

Value QFRelayLinkTestPeer::exchange(QFRelayLink& link, const std::shared_ptr<NWConnection>& c,
                                    const std::string& line) {
  return link.exchange(c, std::make_shared<const std::string>(line));
}

// The analysis cannot follow a lock taken in one call and let go in another.
QFRelayLinkTestPeer::LockHold::LockHold(QFRelayLink& link) NO_THREAD_SAFETY_ANALYSIS : link_(link) {
  link_.lock.lock();
}

QFRelayLinkTestPeer::LockHold::~LockHold() NO_THREAD_SAFETY_ANALYSIS { link_.lock.unlock(); }

}  // namespace qf
