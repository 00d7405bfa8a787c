#include "relay/relay_link.h"

#include <atomic>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "relay/relay_limits.h"

namespace qf {

namespace {

// Shared with the connection's state handler for the connection's whole life.
struct ConnectWait {
  DispatchSemaphore settled;
  std::atomic<bool> ready{false};
};

}  // namespace

// Called with `lock` held. The state handler must never take `lock`, or every
// connect wait would run into its deadline.
std::shared_ptr<NWConnection> QFRelayLink::makeConn() {
  auto c = NWConnection::make(host, port, params);
  auto wait = std::make_shared<ConnectWait>();
  c->setStateUpdateHandler([wait](NWConnection::State state, std::optional<NWError>) {
    switch (state) {
      case NWConnection::State::ready:
        wait->ready.store(true);
        wait->settled.signal();
        break;
      case NWConnection::State::waiting:
      case NWConnection::State::failed:
      case NWConnection::State::cancelled: wait->settled.signal(); break;
      case NWConnection::State::setup:
      case NWConnection::State::preparing: break;
    }
  });
  c->start(DispatchQueue::global());
  wait->settled.wait(DispatchTime::after(clock, kConnectWaitSeconds));
  // Only the flag decides: a connection that turns ready after this read stays cancelled.
  if (!wait->ready.load()) c->cancel();
  return c;
}

}  // namespace qf
