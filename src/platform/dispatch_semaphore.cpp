#include "platform/dispatch_semaphore.h"

namespace qf {

void DispatchSemaphore::signal() {
  // Notified after the lock is let go, so that the woken thread does not
  // wake only to wait for the lock.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    // A signal made by the work itself, on the waiter's thread, is seen when
    // the work returns; only another thread needs to interrupt it.
    if (working_ != nullptr && workingThread_ != std::this_thread::get_id()) working_->wake();
  }
  cv_.notify_one();
}

bool DispatchSemaphore::wait(DispatchTime deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!cv_.wait_until(guard, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

bool DispatchSemaphore::wait(DispatchTime deadline, WaitWork& work) {
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    if (count_ > 0) {
      --count_;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    working_ = &work;
    workingThread_ = std::this_thread::get_id();
    guard.unlock();
    const bool worked = work.runOnce(deadline);
    guard.lock();
    working_ = nullptr;
    if (!worked) break;
  }
  if (!cv_.wait_until(guard, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace qf
