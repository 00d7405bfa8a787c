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
  // The first error a state brought, for the log. Written once, by the state
  // that claims it, and read only once `errorReady` says so: no lock, since
  // the thread in the connect wait holds the link's.
  std::atomic<bool> errorClaimed{false};
  std::atomic<bool> errorReady{false};
  NWError error;
};

}  // namespace

// Called with `lock` held. The state handler must never take `lock`, or every
// connect wait would run into its deadline.
std::shared_ptr<NWConnection> QFRelayLink::makeConn(SendReport* report) {
  auto c = NWConnection::make(host, port, params);
  auto wait = std::make_shared<ConnectWait>();
  c->setStateUpdateHandler([wait](NWConnection::State state, std::optional<NWError> error) {
    switch (state) {
      case NWConnection::State::ready:
        wait->ready.store(true);
        wait->settled.signal();
        break;
      case NWConnection::State::waiting:
      case NWConnection::State::failed:
      case NWConnection::State::cancelled:
        if (error && !wait->errorClaimed.exchange(true)) {
          wait->error = std::move(*error);
          wait->errorReady.store(true, std::memory_order_release);
        }
        wait->settled.signal();
        break;
      case NWConnection::State::setup:
      case NWConnection::State::preparing: break;
    }
  });
  c->start(DispatchQueue::global());
  const bool settled = wait->settled.wait(DispatchTime::after(clock, kConnectWaitSeconds));
  // Only the flag decides: a connection that turns ready after this read stays cancelled.
  if (!wait->ready.load()) {
    c->cancel();
    if (report != nullptr) {
      // Why, for the log alone: a wait that ran out is a time-out whatever
      // came after it.
      report->latestConnect = !settled ? NWError{std::make_error_code(std::errc::timed_out), ConnectCause::timedOut}
                              : wait->errorReady.load(std::memory_order_acquire) ? wait->error
                                                                                 : NWError{};
    }
  } else if (report != nullptr) {
    report->latestConnect.reset();
  }
  return c;
}

}  // namespace qf
