#include "platform/dispatch_queue.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qf {

namespace {

// The queue whose thread this is, if any.
thread_local DispatchQueue* currentQueue = nullptr;

}  // namespace

DispatchQueue::DispatchQueue()
    : context_(new boost::asio::io_context()),
      // The queue has no end: its threads wait for work for as long as the process lives.
      keepRunning_(std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          context_->get_executor())) {
  MutexLock guard(mutex_);
  startThread(false);
}

DispatchQueue& DispatchQueue::global() {
  // Deliberately leaked: threads blocked in callbacks must not be joined at exit.
  static DispatchQueue* queue = new DispatchQueue();
  return *queue;
}

void DispatchQueue::async(std::function<void()> work) { boost::asio::post(*context_, std::move(work)); }

void DispatchQueue::startThread(bool spare) {
  ++threads_;
  std::thread([this, spare] {
    currentQueue = this;
    if (!spare) {
      context_->run();
      return;
    }
    while (context_->run_one() > 0 && !spareNoLongerNeeded()) {
    }
  }).detach();
}

bool DispatchQueue::spareNoLongerNeeded() {
  MutexLock guard(mutex_);
  if (threads_ - blocked_ <= 1) return false;
  --threads_;
  return true;
}

void DispatchQueue::blocking(const std::function<void()>& wait) {
  if (currentQueue != this) {
    wait();
    return;
  }
  {
    MutexLock guard(mutex_);
    ++blocked_;
    if (blocked_ >= threads_) startThread(true);
  }
  wait();
  MutexLock guard(mutex_);
  --blocked_;
}

// The lock is taken inside blocking()'s callback, which the analysis cannot
// follow into.
DispatchQueue::LockFromQueue::LockFromQueue(DispatchQueue& queue, Mutex& lock) NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
  if (!lock.try_lock()) queue.blocking([&lock]() ACQUIRE(lock) { lock.lock(); });
}

}  // namespace qf
