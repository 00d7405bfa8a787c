#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "platform/dispatch_time.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace qf {

// Work that the thread in wait() can do itself meanwhile, such as driving the
// connection whose reply it waits for (a driving thread): the thread then takes the event
// that ends its wait straight from the kernel, instead of being woken by the
// queue's thread after that thread took it.
class WaitWork {
 public:
  virtual ~WaitWork() = default;
  // False when this thread cannot do the work (someone else does it); the
  // thread in wait() then simply waits. Otherwise does some of it, blocking
  // until something happened, until interrupt(), or until `deadline`.
  virtual bool runOnce(DispatchTime deadline) = 0;
  // From any thread: makes a runOnce() under way return soon, or the next
  // one, when none is under way. Cheap, takes no lock the work may hold.
  virtual void interrupt() = 0;
};

// A counting semaphore created at 0. `signal` wakes one thread in wait() or
// lets the next wait return at once. Safe from any thread. A signal may still be
// finishing after the wait it ended has returned, so the semaphore must
// outlive every signal: share it with whoever signals (as the relay's
// per-exchange records do) rather than keep it in the frame of the thread in wait().
// Deadlines are read on their own clock, which a test may move by hand.
class DispatchSemaphore : private UptimeClock::Sleeper {
 public:
  DispatchSemaphore() = default;
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void signal() EXCLUDES(mutex_);
  // True when signalled, false when the deadline passed first.
  bool wait(DispatchTime deadline) EXCLUDES(mutex_);
  // The same, doing `work` while it waits. Only one thread at a time may wait
  // with work on one semaphore; `work` must hold no lock that its own
  // callbacks take, since they may run on this thread.
  bool wait(DispatchTime deadline, WaitWork& work) EXCLUDES(mutex_);

 private:
  bool waitWith(DispatchTime deadline, WaitWork* work) EXCLUDES(mutex_);
  void clockMoved() override EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable cv_;
  std::int64_t count_ GUARDED_BY(mutex_) = 0;
  WaitWork* working_ GUARDED_BY(mutex_) = nullptr;    // the work of the thread in wait() with work, if it is doing it
  std::thread::id workingThread_ GUARDED_BY(mutex_);  // that thread
};

}  // namespace qf
