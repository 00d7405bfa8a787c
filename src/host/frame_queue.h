#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "host/frame_reader.h"

namespace qf {

// Frames read but not yet served, bounded in bytes: a burst is taken in at
// once, and only a flood makes the reader wait. A single frame larger than the
// bound is still let in when the queue is empty. One producer, one consumer.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Waits for room; false once closed.
  bool push(IncomingFrame frame);
  // Waits for a frame; nothing once closed and drained.
  std::optional<IncomingFrame> pop();
  // No more frames will come; pop drains what is left.
  void close();

 private:
  const std::size_t maxBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<IncomingFrame> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;             // guarded by mutex_: payload bytes in frames_
  bool closed_ = false;               // guarded by mutex_
};

}  // namespace qf
