#include "relay/relay_link.h"

#include <atomic>
#include <optional>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "relay/relay_limits.h"

namespace qf {

namespace {

// Shared with the connection's state handler for the connection's whole life.
struct ConnectWait {
  DispatchSemaphore settled;
  std::atomic<bool> ready{false};
  // Held only to copy an error in or out: never the link's lock, which the
  // thread in the connect wait holds.
  Mutex lock;
  std::optional<NWError> error GUARDED_BY(lock);  // the first a state brought, for the log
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
        if (error) {
          MutexLock hold(wait->lock);
          if (!wait->error) wait->error = std::move(error);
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
      MutexLock hold(wait->lock);
      report->latestConnect = !settled ? NWError{std::make_error_code(std::errc::timed_out), ConnectCause::timedOut}
                              : wait->error ? *wait->error
                                            : NWError{};
    }
  } else if (report != nullptr) {
    report->latestConnect.reset();
  }
  return c;
}

}  // namespace qf
