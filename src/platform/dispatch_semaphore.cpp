#include "platform/dispatch_semaphore.h"

namespace qf {

void DispatchSemaphore::signal() {
  // Notified after the lock is let go, so that the woken thread does not
  // wake only to wait for the lock.
  {
    MutexLock guard(mutex_);
    ++count_;
    // A signal made by the work itself, on the thread in wait(), is seen when
    // the work returns; only another thread needs to interrupt it.
    if (working_ != nullptr && workingThread_ != std::this_thread::get_id()) working_->interrupt();
  }
  cv_.notify_one();
}

void DispatchSemaphore::clockMoved() {
  {
    MutexLock guard(mutex_);
    if (working_ != nullptr) working_->interrupt();
  }
  cv_.notify_all();
}

bool DispatchSemaphore::wait(DispatchTime deadline) { return waitWith(deadline, nullptr); }

bool DispatchSemaphore::wait(DispatchTime deadline, WaitWork& work) { return waitWith(deadline, &work); }

bool DispatchSemaphore::waitWith(DispatchTime deadline, WaitWork* work) {
  const UptimeClock& clock = *deadline.clock;
  // Registered outside mutex_: the clock calls clockMoved() under its own lock.
  clock.addSleeper(*this);
  bool signalled = false;
  {
    UniqueMutexLock guard(mutex_);
    for (;;) {
      if (count_ > 0) {
        --count_;
        signalled = true;
        break;
      }
      if (deadline.passed()) break;
      if (work != nullptr) {
        working_ = work;
        workingThread_ = std::this_thread::get_id();
        guard.unlock();
        const bool worked = work->runOnce(deadline);
        guard.lock();
        working_ = nullptr;
        if (!worked) work = nullptr;  // someone else does it: a plain wait
        continue;
      }
      if (const auto real = clock.realTimeUntil(deadline.uptimeNs)) {
        cv_.wait_for(guard.native(), *real);
      } else {
        cv_.wait(guard.native());
      }
    }
  }
  clock.removeSleeper(*this);
  return signalled;
}

}  // namespace qf
