#include "platform/dispatch_queue.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qf {

namespace {

// Callbacks may block for a while (a reader waits for the link's lock while a
// connect wait holds it), and a connect wait can only end when some pool
// thread is free to run the new connection's state update. Spare threads
// beyond the core count keep a few blocked callbacks from starving it.
unsigned poolSize() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(4u, cores);
}

}  // namespace

DispatchQueue::DispatchQueue(unsigned threads) : pool_(new boost::asio::thread_pool(threads)) {}

DispatchQueue& DispatchQueue::global() {
  // Deliberately leaked: threads blocked in callbacks must not be joined at exit.
  static DispatchQueue* queue = new DispatchQueue(poolSize());
  return *queue;
}

void DispatchQueue::async(std::function<void()> work) { boost::asio::post(*pool_, std::move(work)); }

}  // namespace qf
