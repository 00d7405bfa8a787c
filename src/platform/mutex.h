#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace qf {

// A std::mutex that clang's thread safety analysis knows as a lock, so that
// fields can be GUARDED_BY it. libstdc++'s std::mutex and its guards carry no
// annotations. Lockable, so std::lock_guard works, but only MutexLock and
// UniqueMutexLock tell the analysis what they hold.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class UniqueMutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for its scope, except where it is let go with unlock() and
// taken again with lock(); releases it at the end of the scope if held then.
// A std::condition_variable waits on native().
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // Only for a condition variable's wait, which lets the mutex go while it
  // sleeps and has it again when it returns: to the analysis it stays held
  // throughout. A wait's predicate is a lambda of its own, so it says
  // REQUIRES(mutex) to read guarded fields.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qf
