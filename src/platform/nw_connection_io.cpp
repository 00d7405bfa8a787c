// Non-blocking reads and writes, the queue's watches, who drives the socket
// next, and running the callbacks. The states and which thread runs what:
// nw_connection_impl.h.
#include "platform/nw_connection_impl.h"

#include <cstdlib>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

namespace qf {

namespace asio = boost::asio;

namespace {

using Driver = NWConnection::Impl::Driver;

// The moves the diagram in nw_connection_impl.h draws, and no others.
constexpr bool mayDrive(Driver from, Driver to) {
  switch (from) {
    case Driver::connecting: return to == Driver::idle || to == Driver::closed;
    case Driver::idle: return to == Driver::queue || to == Driver::drivingThread || to == Driver::closed;
    case Driver::queue: return to == Driver::drivingThread || to == Driver::closed;
    case Driver::drivingThread: return to == Driver::idle || to == Driver::closing;
    case Driver::closing: return to == Driver::closed;
    case Driver::closed: return false;
  }
  return false;
}

// A move the diagram does not have means two parties may drive the socket at
// once: stop here, loudly, rather than read or close under someone. The
// arguments are left for the debugger and the core file.
[[noreturn]] void driverFault([[maybe_unused]] Driver from, [[maybe_unused]] Driver to) { std::abort(); }

}  // namespace

NWConnection::Impl::Impl(NWConnection& owner, asio::io_context& context)
    : connection(owner), strand(asio::make_strand(context.get_executor())), socket(strand), resolver(strand) {}

// The queue's descriptor is closed by `socket`.
NWConnection::Impl::~Impl() {
  if (driver != Driver::queue) closeNative(fd);
}

std::optional<NWError> NWConnection::Impl::toError(const boost::system::error_code& ec) {
  if (!ec) return std::nullopt;
  return NWError{std::error_code(ec)};
}

NWError NWConnection::Impl::abortedError() { return NWError{std::make_error_code(std::errc::operation_canceled)}; }
NWError NWConnection::Impl::notConnectedError() { return NWError{std::make_error_code(std::errc::not_connected)}; }

void NWConnection::Impl::drive(Driver to) {
  if (!mayDrive(driver, to)) driverFault(driver, to);
  // The queue hands the descriptor to a driving thread only once none of its
  // watches is left to end on the strand.
  if (to == Driver::drivingThread && (queueWatches.read || queueWatches.write)) driverFault(driver, to);
  driver = to;
}

NWConnection::Impl::Watch NWConnection::Impl::wanted() const {
  // Closing, the driving thread must let go of the descriptor: it watches
  // nothing, and the close is left to its end.
  if (driver == Driver::closing) return {};
  return {.read = delivery.wantsBytes() && connection.state() == State::ready, .write = !writes.empty()};
}

bool NWConnection::Impl::next(Thread here) {
  const Watch want = wanted();
  // Who watches the socket: the queue, unless a driving thread drives it.
  if (driver == Driver::idle || driver == Driver::queue) watchFromQueue(want);

  // Who runs the callbacks: this thread when it may; else the driving thread
  // while it drives the socket; else the queue.
  const bool toRun = !callbacks.empty() && !running;
  if (toRun && here != Thread::caller) return true;
  if (drivingThread != nullptr) {
    // It looks again when it has callbacks to run or polls for the wrong
    // things. On its own thread it does so by itself once the call under way
    // returns.
    if (drivingThread->thread_ != std::this_thread::get_id() && (toRun || want != drivingWatches))
      drivingThread->interrupt();
    return false;
  }
  if (toRun) asio::post(strand, [self = connection.shared_from_this()] { self->impl_->runCallbacks(); });
  return false;
}

void NWConnection::Impl::runCallbacks() {
  UniqueMutexLock guard(mutex);
  if (running) return;
  running = true;
  while (!callbacks.empty()) {
    NWDelivery::Calls batch;
    batch.swap(callbacks);
    guard.unlock();
    for (auto& call : batch) call();
    guard.lock();
  }
  running = false;
  // A driving thread that stood aside while these ran polls the socket again.
  next(Thread::caller);
}

void NWConnection::Impl::collect() {
  // onBreak runs inside delivery.collect(), under the same lock.
  delivery.collect(connection.state(), callbacks, [this](NWDelivery::Calls& out) REQUIRES(mutex) {
    const NWError error = *delivery.readError();
    NWConnection& c = connection;
    if (c.transition(State::failed)) out.emplace_back([&c, error] { c.notify(State::failed, error); });
  });
}

void NWConnection::Impl::readAvailable() {
  if (fd == kNoSocket) return;
  boost::system::error_code ec;
  const std::ptrdiff_t n = receiveNow(fd, scratch.data(), scratch.size(), ec);
  if (n > 0) {
    delivery.addBytes(scratch.data(), static_cast<std::size_t>(n));
  } else if (n == 0) {
    delivery.endOfStream();
  } else if (!wouldBlock(ec)) {
    // Kept until someone uses the connection: the failure shows when a
    // receive or a send meets it.
    delivery.readFailed(*toError(ec));
  }
}

boost::system::error_code NWConnection::Impl::writeQueued() {
  while (!writes.empty()) {
    PendingWrite& w = writes.front();
    const std::string& content = *w.content;
    boost::system::error_code ec;
    const std::ptrdiff_t n = sendNow(fd, content.data() + w.written, content.size() - w.written, ec);
    if (n < 0) return wouldBlock(ec) ? boost::system::error_code() : ec;
    // Moving past what was written, rather than erasing it, keeps a large
    // write linear however the socket takes it.
    w.written += static_cast<std::size_t>(n);
    if (w.written < content.size()) continue;
    delivery.writeDone(std::move(w.completion));
    writes.pop_front();
  }
  return {};
}

void NWConnection::Impl::failWrites(const boost::system::error_code& ec) {
  NWConnection& c = connection;
  const NWError failure = c.state() == State::cancelled ? abortedError() : *toError(ec);
  delivery.collectWrites(callbacks);
  if (c.transition(State::failed)) callbacks.emplace_back([&c, failure] { c.notify(State::failed, failure); });
  for (PendingWrite& w : writes) {
    callbacks.emplace_back([done = std::move(w.completion), failure] { done(failure); });
  }
  writes.clear();
}

void NWConnection::Impl::watchFromQueue(Watch want) {
  const bool read = want.read && !queueWatches.read;
  const bool write = want.write && !queueWatches.write;
  if (!read && !write) return;
  if (driver == Driver::idle) {
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) return;
    drive(Driver::queue);
  }
  if (read) {
    queueWatches.read = true;
    socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(strand, [self = connection.shared_from_this()](const boost::system::error_code& ec) {
          self->impl_->readWatchEnded(ec);
        }));
  }
  if (write) {
    queueWatches.write = true;
    socket.async_wait(
        tcp::socket::wait_write,
        asio::bind_executor(strand, [self = connection.shared_from_this()](const boost::system::error_code& ec) {
          self->impl_->writeWatchEnded(ec);
        }));
  }
}

void NWConnection::Impl::readWatchEnded(const boost::system::error_code& ec) {
  bool runHere;
  {
    MutexLock guard(mutex);
    queueWatches.read = false;
    if (!ec) {
      readAvailable();
    } else if (connection.state() != State::cancelled) {
      delivery.readFailed(*toError(ec));
    }
    collect();
    runHere = next(Thread::strand);
  }
  if (runHere) runCallbacks();
}

void NWConnection::Impl::writeWatchEnded(const boost::system::error_code& ec) {
  bool runHere;
  {
    MutexLock guard(mutex);
    queueWatches.write = false;
    const boost::system::error_code failure = ec ? ec : writeQueued();
    if (failure) {
      failWrites(failure);
    } else {
      delivery.collectWrites(callbacks);
    }
    runHere = next(Thread::strand);
  }
  if (runHere) runCallbacks();
}

void NWConnection::Impl::close() {
  bool runHere;
  {
    MutexLock guard(mutex);
    resolver.cancel();
    closeSocket();
    runHere = next(Thread::strand);
  }
  if (runHere) runCallbacks();
}

void NWConnection::Impl::closeSocket() {
  if (driver == Driver::connecting || driver == Driver::queue) {
    // A connect under way, or the queue's watches, end with operation_aborted.
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    closeNative(fd);
  }
  fd = kNoSocket;
  drive(Driver::closed);
  NWConnection& c = connection;
  collect();
  callbacks.emplace_back([&c] { c.notify(State::cancelled, std::nullopt); });
  for (PendingWrite& w : writes) {
    callbacks.emplace_back([done = std::move(w.completion)] { done(abortedError()); });
  }
  writes.clear();
}

}  // namespace qf
