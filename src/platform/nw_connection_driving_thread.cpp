// The driving thread's service: a thread blocked in DispatchSemaphore::wait
// drives the connection's socket itself. The states and which thread runs
// what: nw_connection_impl.h.
#include "platform/nw_connection_impl.h"

#include <chrono>
#include <thread>

#include "platform/socket_io.h"
#include "platform/thread_wake.h"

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
    fd = static_cast<NativeSocket>(socket.release(ignored));  // out of the reactor: this thread polls it
  }
  drive(Driver::drivingThread);
  drivingThread = &thread;
  drivingWatches = {};
  return true;
}

NWConnection::DrivingThread::DrivingThread(NWConnection& connection)
    : connection_(connection.shared_from_this()),
      wake_(ThreadWake::forThisThread()),
      thread_(std::this_thread::get_id()) {
  Impl* im = connection_->impl_.get();
  if (im == nullptr || wake_ == kNoSocket) return;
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

void NWConnection::DrivingThread::interrupt() { ThreadWake::interrupt(wake_); }

bool NWConnection::DrivingThread::runOnce(DispatchTime deadline) {
  if (!active_) return false;
  Impl& im = *connection_->impl_;
  SocketPoll polls[2];
  polls[0].socket = wake_;
  polls[0].read = true;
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
      if (watch.read || watch.write) polls[1] = {.socket = im.fd, .read = watch.read, .write = watch.write};
    }
  }
  if (runHere) {
    im.runCallbacks();
    return true;
  }
  // With nothing to watch on the socket this only waits to be interrupted: by
  // a signal, by a move of the clock, or by next() on another thread.
  if (pollSockets(polls, 2, millisecondsUntil(deadline)) <= 0) return true;
  if (polls[0].ready()) ThreadWake::drain(wake_);
  const SocketPoll& found = polls[1];
  if (!found.ready()) return true;
  {
    MutexLock guard(im.mutex);
    if (im.driver != Impl::Driver::drivingThread) return true;  // told to let go of it
    if ((found.readable || found.broken) && im.delivery.wantsBytes()) im.readAvailable();
    if ((found.writable || found.broken) && !im.writes.empty()) {
      if (const boost::system::error_code ec = im.writeQueued()) im.failWrites(ec);
    }
    im.collect();
    runHere = im.next(Impl::Thread::driving);
  }
  if (runHere) im.runCallbacks();
  return true;
}

}  // namespace qf
