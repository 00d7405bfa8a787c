#pragma once

#include <mutex>

#include "platform/dispatch_semaphore.h"
#include "platform/value.h"
#include "relay/failure_reply.h"
#include "relay/relay_link.h"

namespace qf {

// What one exchange shares with its send and receive completions, which may
// run after the exchange has returned; each holds a counted reference.
struct QFRelayLink::Exchange {
  // The one way an outcome is recorded: the first one wins, and wakes the
  // waiting exchange. Safe from any thread.
  void finish(Value reply) {
    std::lock_guard<std::mutex> guard(lock);
    if (done) return;
    done = true;
    result = std::move(reply);
    wake.signal();
  }

  Value outcome() {
    std::lock_guard<std::mutex> guard(lock);
    return result;
  }

  std::mutex lock;                         // guards result and done
  Value result = failureReply(kNoReply);   // guarded by lock
  bool done = false;                       // guarded by lock; false to true only
  DispatchSemaphore wake;
};

}  // namespace qf
