#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/dispatch_time.h"

namespace qf {

// A counting semaphore created at 0. `signal` wakes one waiter or lets the
// next wait return at once. Safe from any thread. A signal may still be
// finishing after the wait it ended has returned, so the semaphore must
// outlive every signal: share it with whoever signals (as the relay's
// per-exchange records do) rather than keep it in a waiter's frame.
class DispatchSemaphore {
 public:
  DispatchSemaphore() = default;
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void signal();
  // True when signalled, false when the deadline passed first.
  bool wait(DispatchTime deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;  // guarded by mutex_
};

}  // namespace qf
