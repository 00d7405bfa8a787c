#pragma once

#include <functional>

namespace boost::asio {
class thread_pool;
}

namespace qf {

// The process-wide concurrent queue on which every connection callback runs
// (state updates, send and receive completions). Its threads are its own:
// they are never the request threads, which block on semaphores while these
// callbacks run, so a callback can always wake a waiting request.
//
// Work posted here may run in parallel with other work. Safe from any thread.
class DispatchQueue {
 public:
  // The global queue, made on first use (its threads start then) and never
  // torn down: the process ends without joining it.
  static DispatchQueue& global();

  void async(std::function<void()> work);

  // Connections bind their sockets to this pool.
  boost::asio::thread_pool& pool() noexcept { return *pool_; }

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  explicit DispatchQueue(unsigned threads);
  boost::asio::thread_pool* pool_;  // never destroyed, see global()
};

}  // namespace qf
