#include "platform/dispatch_semaphore.h"

namespace qf {

void DispatchSemaphore::signal() {
  // Notified after the lock is let go, so that the woken thread does not
  // wake only to wait for the lock.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

bool DispatchSemaphore::wait(DispatchTime deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!cv_.wait_until(guard, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace qf
