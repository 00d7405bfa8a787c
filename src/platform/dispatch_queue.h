#pragma once

#include <functional>
#include <memory>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace boost::asio {
class io_context;
}

namespace qf {

// The process-wide concurrent queue that connections start on: it resolves
// and connects, watches sockets that no driving thread drives, and runs the
// connection callbacks (state updates, send and receive completions) that a
// driving thread does not run itself (NWConnection::DrivingThread; which
// thread runs what is drawn in nw_connection_impl.h). Its threads are its own:
// they are never the request threads, which block on semaphores while the
// queue works, so a callback that runs here can always wake a blocked request.
//
// One thread serves the queue, which keeps wake-ups to one per event. Work
// that may block for long (waiting for a lock that someone holds across a
// connect wait, say) must say so through blocking(): the queue then makes sure
// another thread serves it meanwhile, so the event that ends the wait can
// still be handled. Work posted here may run in parallel with other work.
// Safe from any thread.
class DispatchQueue {
 public:
  // The global queue, made on first use (its thread starts then) and never
  // torn down: the process ends without joining it.
  static DispatchQueue& global();

  void async(std::function<void()> work);

  // Runs `wait` now, on the calling thread. When that is a thread of this
  // queue, another thread serves the queue until `wait` returns.
  void blocking(const std::function<void()>& wait) EXCLUDES(mutex_);

  // Holds a Mutex for its scope, as MutexLock does; on a thread of `queue`,
  // a mutex held by someone else is waited for through blocking().
  class SCOPED_CAPABILITY LockFromQueue {
   public:
    LockFromQueue(DispatchQueue& queue, Mutex& lock) ACQUIRE(lock);
    ~LockFromQueue() RELEASE() { lock_.unlock(); }
    LockFromQueue(const LockFromQueue&) = delete;
    LockFromQueue& operator=(const LockFromQueue&) = delete;

   private:
    Mutex& lock_;
  };

  // Connections bind their sockets to this context.
  boost::asio::io_context& context() noexcept { return *context_; }

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  DispatchQueue();
  void startThread(bool spare) REQUIRES(mutex_);
  // A spare thread leaves once enough others are free again.
  bool spareNoLongerNeeded() EXCLUDES(mutex_);

  boost::asio::io_context* context_;   // never destroyed, see global()
  std::shared_ptr<void> keepRunning_;  // the context's work guard
  Mutex mutex_;
  unsigned threads_ GUARDED_BY(mutex_) = 0;  // threads serving the queue
  unsigned blocked_ GUARDED_BY(mutex_) = 0;  // of those, how many are inside blocking()
};

}  // namespace qf
