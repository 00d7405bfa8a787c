#pragma once

#include <optional>
#include <string_view>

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
  // exchange's blocked thread. Safe from any thread. finish() records the server's
  // reply; fail() a failure reply made here, whose reason the send's report
  // may carry.
  void finish(Value reply) EXCLUDES(lock) { record(std::move(reply), std::nullopt); }
  void fail(std::string_view reason) EXCLUDES(lock) { record(failureReply(reason), reason); }

  // The outcome, and in `failure` (when given) the reason when it was made here.
  Value outcome(std::optional<std::string_view>* failure = nullptr) EXCLUDES(lock) {
    MutexLock guard(lock);
    if (failure != nullptr) *failure = madeHere;
    return result;
  }

  Mutex lock;
  Value result GUARDED_BY(lock) = failureReply(kNoReply);
  std::optional<std::string_view> madeHere GUARDED_BY(lock) = kNoReply;  // result's reason when made here
  bool done GUARDED_BY(lock) = false;                                    // false to true only
  DispatchSemaphore wake;

 private:
  void record(Value reply, std::optional<std::string_view> reason) EXCLUDES(lock) {
    MutexLock guard(lock);
    if (done) return;
    done = true;
    result = std::move(reply);
    madeHere = reason;
    wake.signal();
  }
};

}  // namespace qf
