// The driving thread's service: a thread blocked in DispatchSemaphore::wait
// drives the connection's socket itself. The states and which thread runs
// what: nw_connection_impl.h.
#include "platform/nw_connection_impl.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/thread_wake_fd.h"

namespace qf {

namespace {

using Impl = NWConnection::Impl;

// Milliseconds of real time until `deadline` must be looked at again, rounded
// up so that a wait never ends early; -1: until interrupted.
int millisecondsUntil(DispatchTime deadline) {
  const auto left = deadline.clock->realTimeUntil(deadline.uptimeNs);
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
}

}  // namespace

bool NWConnection::Impl::driveFromThread(DrivingThread& thread) {
  // Not while another DrivingThread drives it, nor while a watch of the queue is
  // still to end on the strand; not before it is connected, nor once cancelled.
  const bool free = driver == Driver::idle || (driver == Driver::queue && !queueWatches.read && !queueWatches.write);
  if (!free || connection.state() == State::cancelled) return false;
  if (driver == Driver::queue) {
    boost::system::error_code ignored;
    fd = socket.release(ignored);  // out of the reactor: this thread polls it
  }
  drive(Driver::drivingThread);
  drivingThread = &thread;
  drivingWatches = {};
  return true;
}

NWConnection::DrivingThread::DrivingThread(NWConnection& connection)
    : connection_(connection.shared_from_this()),
      wakeFd_(ThreadWakeFd::forThisThread()),
      thread_(std::this_thread::get_id()) {
  Impl* im = connection_->impl_.get();
  if (im == nullptr || wakeFd_ < 0) return;
  MutexLock guard(im->mutex);
  active_ = im->driveFromThread(*this);
}

NWConnection::DrivingThread::~DrivingThread() {
  if (!active_) return;
  Impl& im = *connection_->impl_;
  MutexLock guard(im.mutex);
  im.drivingThread = nullptr;
  if (im.driver == Impl::Driver::closing) {
    im.closeSocket();  // the close that cancel() left to this thread
  } else {
    im.drive(Impl::Driver::idle);
  }
  // What is still pending goes to the queue.
  im.next(Impl::Thread::caller);
}

void NWConnection::DrivingThread::interrupt() { ThreadWakeFd::interrupt(wakeFd_); }

bool NWConnection::DrivingThread::runOnce(DispatchTime deadline) {
  if (!active_) return false;
  Impl& im = *connection_->impl_;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
  bool runHere;
  {
    MutexLock guard(im.mutex);
    im.collect();
    runHere = im.next(Impl::Thread::driving);
    if (!runHere) {
      // Callbacks still to run are being run by another thread, which runs
      // these too: stand aside until it is done (it interrupts this poll
      // then), so that none of them runs ahead of an earlier one.
      im.drivingWatches = im.callbacks.empty() ? im.wanted() : Impl::Watch{};
      const Impl::Watch watch = im.drivingWatches;
      const short events = static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0));
      if (events != 0) fds[1] = {im.fd, events, 0};
    }
  }
  if (runHere) {
    im.runCallbacks();
    return true;
  }
  // With nothing to watch on the socket this only waits to be interrupted: by
  // a signal, by a move of the clock, or by next() on another thread.
  int r;
  do {
    r = ::poll(fds, 2, millisecondsUntil(deadline));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return true;
  if (fds[0].revents != 0) ThreadWakeFd::drain(wakeFd_);
  if (fds[1].revents == 0) return true;
  {
    MutexLock guard(im.mutex);
    if (im.driver != Impl::Driver::drivingThread) return true;  // told to let go of it
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && im.delivery.wantsBytes()) im.readAvailable();
    if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !im.writes.empty()) {
      if (const boost::system::error_code ec = im.writeQueued()) im.failWrites(ec);
    }
    im.collect();
    runHere = im.next(Impl::Thread::driving);
  }
  if (runHere) im.runCallbacks();
  return true;
}

}  // namespace qf
