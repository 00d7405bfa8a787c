// Locking faults that clang's thread safety analysis must report, each beside
// the same code done right, which it must accept. Compiled by the test
// ThreadSafetyAnalysis.ReportsLockingFaults with clang's -verify: the build
// succeeds only when exactly the errors marked `expected-error` come out, so
// an annotation that stopped meaning anything (a macro defined away, a guard
// the analysis no longer follows, the warning turned off) fails it. Never
// linked into anything.

#include <condition_variable>

#include "platform/dispatch_queue.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

// A namespace of its own, not an anonymous one: nothing calls these, and
// clang would warn about that, which -verify counts against the test.
namespace qf::thread_safety_faults {

class Counter {
 public:
  void writeWithoutLock() {
    count_ = 1;  // expected-error {{writing variable 'count_' requires holding mutex 'lock_' exclusively}}
  }
  void writeUnderLock() {
    MutexLock guard(lock_);
    count_ = 1;
  }

  int readWithoutLock() {
    return count_;  // expected-error {{reading variable 'count_' requires holding mutex 'lock_'}}
  }
  int readUnderLock() {
    MutexLock guard(lock_);
    return count_;
  }

  void writeAfterScope() {
    { MutexLock guard(lock_); }
    count_ = 2;  // expected-error {{writing variable 'count_' requires holding mutex 'lock_' exclusively}}
  }

  void writeAfterUnlock() {
    UniqueMutexLock guard(lock_);
    count_ = 1;
    guard.unlock();
    count_ = 2;  // expected-error {{writing variable 'count_' requires holding mutex 'lock_' exclusively}}
    guard.lock();
    count_ = 3;
  }

  void callWithoutLock() {
    bump();  // expected-error {{calling function 'bump' requires holding mutex 'lock_' exclusively}}
  }
  void callUnderLock() {
    MutexLock guard(lock_);
    bump();
  }

  void callWhileHeld() {
    MutexLock guard(lock_);
    report();  // expected-error {{cannot call function 'report' while mutex 'lock_' is held}}
  }

  void lockTwice() {
    MutexLock guard(lock_);
    MutexLock again(lock_);  // expected-error {{acquiring mutex 'lock_' that is already held}}
  }

  void writeWhateverTryLockSaid() {
    const bool taken = lock_.try_lock();
    count_ = 1;  // expected-error {{writing variable 'count_' requires holding mutex 'lock_' exclusively}}
    if (taken) lock_.unlock();
  }
  void writeWhenTryLockTookIt() {
    if (!lock_.try_lock()) return;
    count_ = 1;
    lock_.unlock();
  }

  // A wait's predicate is a function of its own: without REQUIRES it holds nothing.
  void waitWithUnannotatedPredicate() {
    UniqueMutexLock guard(lock_);
    changed_.wait(guard.native(), [this] {
      return count_ > 0;  // expected-error {{reading variable 'count_' requires holding mutex 'lock_'}}
    });
  }
  void waitWithAnnotatedPredicate() {
    UniqueMutexLock guard(lock_);
    changed_.wait(guard.native(), [this]() REQUIRES(lock_) { return count_ > 0; });
    count_ = 0;
  }

  void writeFromQueue(DispatchQueue& queue) {
    {
      DispatchQueue::LockFromQueue guard(queue, lock_);
      count_ = 1;
    }
    count_ = 2;  // expected-error {{writing variable 'count_' requires holding mutex 'lock_' exclusively}}
  }

 private:
  void bump() REQUIRES(lock_) { ++count_; }
  void report() EXCLUDES(lock_) {}

  Mutex lock_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(lock_) = 0;
};

// A helper handed the object whose lock it needs is checked in the caller's
// terms; one that reaches the lock through an alias of its own is not
// understood, which is why helpers take the object.
struct Record {
  Mutex lock;
  int value GUARDED_BY(lock) = 0;
};
void setValue(Record& r) REQUIRES(r.lock) { r.value = 1; }
void setThroughAlias(Record* p) REQUIRES(p->lock) {
  Record& alias = *p;
  alias.value = 1;  // expected-error {{writing variable 'value' requires holding mutex 'alias.lock' exclusively}}
}
void callers(Record& mine, Record& other) {
  MutexLock guard(mine.lock);
  setValue(mine);
  setValue(other);  // expected-error {{calling function 'setValue' requires holding mutex 'other.lock' exclusively}}
}

}  // namespace qf::thread_safety_faults
