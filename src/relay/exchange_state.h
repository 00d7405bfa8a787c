#pragma once

#include "platform/dispatch_semaphore.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/value.h"
#include "relay/failure_reply.h"
#include "relay/relay_link.h"

namespace qf {

// What one exchange shares with its send and receive completions, which may
// run after the exchange has returned; each holds a counted reference.
struct QFRelayLink::Exchange {
  // The one way an outcome is recorded: the first one wins, and wakes the
  // waiting exchange. Safe from any thread.
  void finish(Value reply) EXCLUDES(lock) {
    MutexLock guard(lock);
    if (done) return;
    done = true;
    result = std::move(reply);
    wake.signal();
  }

  Value outcome() EXCLUDES(lock) {
    MutexLock guard(lock);
    return result;
  }

  Mutex lock;
  Value result GUARDED_BY(lock) = failureReply(kNoReply);
  bool done GUARDED_BY(lock) = false;  // false to true only
  DispatchSemaphore wake;
};

}  // namespace qf
