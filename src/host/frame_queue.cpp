#include "host/frame_queue.h"

namespace qf {

bool FrameQueue::push(IncomingFrame frame) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::size_t size = frame.payload.size();
  changed_.wait(guard, [&] { return closed_ || frames_.empty() || bytes_ + size <= maxBytes_; });
  if (closed_) return false;
  bytes_ += size;
  frames_.push_back(std::move(frame));
  guard.unlock();
  changed_.notify_all();
  return true;
}

std::optional<IncomingFrame> FrameQueue::pop() {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return closed_ || !frames_.empty(); });
  if (frames_.empty()) return std::nullopt;
  IncomingFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.payload.size();
  guard.unlock();
  changed_.notify_all();
  return frame;
}

void FrameQueue::close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace qf
