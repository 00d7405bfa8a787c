#include "platform/nw_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/dispatch_queue.h"
#include "platform/mutex.h"
#include "platform/nw_delivery.h"
#include "platform/peer_owner.h"
#include "platform/thread_annotations.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<NWConnection::Identity> nextIdentity{1};

// The most one read takes from the socket.
constexpr std::size_t kReadChunk = 64 * 1024;

std::optional<NWError> toError(const boost::system::error_code& ec) {
  if (!ec) return std::nullopt;
  return NWError{std::error_code(ec)};
}

NWError abortedError() { return NWError{std::make_error_code(std::errc::operation_canceled)}; }
NWError notConnectedError() { return NWError{std::make_error_code(std::errc::not_connected)}; }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

boost::system::error_code errnoCode(int error) { return {error, boost::system::system_category()}; }

// One eventfd per thread that ever serves a connection while waiting, made on
// first use and closed when the thread ends.
class ThreadWakeFd {
 public:
  ThreadWakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadWakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

int threadWakeFd() {
  thread_local ThreadWakeFd wake;
  return wake.fd();
}

// Milliseconds of real time until `deadline` must be looked at again, rounded
// up so that a wait never ends early; -1: until woken.
int millisecondsUntil(DispatchTime deadline) {
  const auto left = deadline.clock->realTimeUntil(deadline.uptimeNs);
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
}

}  // namespace

// How the connection works inside:
//
// - Once connected, the socket is a plain descriptor that Asio does not
//   watch, so bytes arriving for a waiting thread wake nobody else. It is
//   driven by one party at a time: the queue (a wait registered with its
//   reactor, for which the descriptor is lent to `socket` until a Waiter wants
//   it back) or a Waiter (a thread that polls it while it waits). A Waiter
//   becomes active only when the queue has nothing registered, and while it
//   is active the queue registers nothing; when it ends, it hands what is
//   still pending back to the queue. So one read buffer serves both, and the
//   descriptor is never closed under a thread that polls it.
// - Every read and write is made under `mutex`, from whichever thread: a send
//   writes at once from the caller's thread, which costs no thread hop.
// - Nothing is read ahead: a read is made only while a receive waits for
//   bytes, so bytes a server sends between exchanges wait in the socket.
// - Callbacks go through `outbox`, in order, and one thread at a time pays
//   it out (`delivering`), the queue's or an active Waiter's. Calls of this
//   class only fill it and hand the paying to one of those.
struct NWConnection::Impl {
  struct PendingWrite {
    std::string content;  // what is left to write
    SendCompletion completion;
  };

  explicit Impl(asio::io_context& context)
      : strand(asio::make_strand(context.get_executor())), socket(strand), resolver(strand) {}
  // A connection let go of without cancel() still closes its socket (a lent
  // one is closed by `socket`).
  ~Impl() {
    if (!lent && fd >= 0) ::close(fd);
  }

  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;               // connects; later lent the descriptor for the queue's waits
  tcp::resolver resolver;           // strand only
  StateUpdateHandler stateHandler;  // run only while paying out the outbox

  Mutex mutex;                                    // guards the fields below, and every operation on `socket`
  int fd GUARDED_BY(mutex) = -1;                  // the connected socket, from ready until closed
  tcp protocol GUARDED_BY(mutex) = tcp::v4();     // fd's protocol
  bool lent GUARDED_BY(mutex) = false;            // fd is registered with the queue's reactor through `socket`
  std::vector<char> scratch GUARDED_BY(mutex) = std::vector<char>(kReadChunk);  // read target
  NWDelivery delivery GUARDED_BY(mutex);
  std::deque<PendingWrite> writes GUARDED_BY(mutex);  // waiting for the socket to take them
  bool reading GUARDED_BY(mutex) = false;         // the queue has a read registered
  bool waitingToWrite GUARDED_BY(mutex) = false;  // the queue has a wait for writability registered
  Waiter* waiter GUARDED_BY(mutex) = nullptr;     // the active Waiter, if any
  bool closeWhenServed GUARDED_BY(mutex) = false;  // cancel() came while a Waiter was active
  NWDelivery::Calls outbox GUARDED_BY(mutex);     // callbacks not yet run, in order
  bool delivering GUARDED_BY(mutex) = false;      // a thread is paying out the outbox

  // Under mutex. Each is handed `im`, c's Impl, as its callers name it, so
  // that the analysis sees that they hold the lock it needs.
  static void serve(NWConnection& c, Impl& im) REQUIRES(im.mutex);
  static void readSome(NWConnection& c, Impl& im) REQUIRES(im.mutex);
  static void waitToWrite(NWConnection& c, Impl& im) REQUIRES(im.mutex);
  static boost::system::error_code writePending(Impl& im) REQUIRES(im.mutex);
  static void readNow(Impl& im) REQUIRES(im.mutex);
  static void failWrites(NWConnection& c, Impl& im, const boost::system::error_code& ec) REQUIRES(im.mutex);
  static bool lend(Impl& im) REQUIRES(im.mutex);
  static void takeBack(Impl& im) REQUIRES(im.mutex);
  // Under mutex: has the outbox paid by the active Waiter or the queue.
  static void handOff(NWConnection& c, Impl& im) REQUIRES(im.mutex);
  // Under mutex: an active Waiter on another thread looks at the connection
  // again; one on this thread does so by itself when the call under way returns.
  static void nudgeWaiter(Impl& im) REQUIRES(im.mutex);
  // Without mutex, from the queue or an active Waiter: pays out the outbox.
  static void deliver(NWConnection& c);
  // On the strand: closes the socket after cancel().
  static void close(NWConnection& c);

  // Connecting, on the strand.
  using Endpoints = std::vector<tcp::endpoint>;  // the addresses of the host, in the resolver's order
  // Reports a state, in order with every other callback.
  static void report(const std::shared_ptr<NWConnection>& c, State state, std::optional<NWError> error);
  // Connects to the first of endpoints[next...] that answers with a peer the
  // parameters admit: a refused peer is that address failing, as a refused
  // connect is, and the next one is tried. Ready, or waiting with the first
  // refused peer's error (else the last connect error) once none is left.
  static void connectFrom(const std::shared_ptr<NWConnection>& self, std::shared_ptr<const Endpoints> endpoints,
                          std::size_t next, std::optional<NWError> refused);
  // Judges the connected socket's peer before the connection is ready, so a
  // refused one has never carried a byte; its socket is closed at once. The
  // look-up runs without `mutex`: it may take a while, and cancel(), which a
  // connect wait calls when it runs out, must not wait for it.
  static std::optional<NWError> refusePeer(NWConnection& c, Impl& im) EXCLUDES(im.mutex);
};

const char* toString(NWConnection::State state) noexcept {
  switch (state) {
    case NWConnection::State::setup: return "setup";
    case NWConnection::State::waiting: return "waiting";
    case NWConnection::State::preparing: return "preparing";
    case NWConnection::State::ready: return "ready";
    case NWConnection::State::failed: return "failed";
    case NWConnection::State::cancelled: return "cancelled";
  }
  return "?";
}

NWConnection::NWConnection(std::string host, std::uint16_t port, NWParameters parameters)
    : identity_(nextIdentity.fetch_add(1, std::memory_order_relaxed)),
      host_(std::move(host)),
      port_(port),
      parameters_(std::move(parameters)) {}

NWConnection::~NWConnection() = default;

std::shared_ptr<NWConnection> NWConnection::make(std::string host, std::uint16_t port, NWParameters parameters) {
  return std::shared_ptr<NWConnection>(new NWConnection(std::move(host), port, std::move(parameters)));
}

void NWConnection::setStateUpdateHandler(StateUpdateHandler handler) { pendingStateHandler_ = std::move(handler); }

bool NWConnection::transition(State to) {
  State from = state_.load(std::memory_order_acquire);
  for (;;) {
    if (from == State::cancelled || from == to) return false;
    if (from == State::failed && to != State::cancelled) return false;
    if (state_.compare_exchange_weak(from, to, std::memory_order_acq_rel)) return true;
  }
}

// Only while paying out the outbox, so that the handler sees states in the
// order they happened.
void NWConnection::notify(State state, std::optional<NWError> error) {
  if (impl_->stateHandler) impl_->stateHandler(state, std::move(error));
}

void NWConnection::start(DispatchQueue& queue) {
  impl_ = std::make_unique<Impl>(queue.context());
  impl_->stateHandler = std::move(pendingStateHandler_);
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    if (!self->transition(State::preparing)) return;  // cancelled before it began
    Impl::report(self, State::preparing, std::nullopt);

    if (self->host_.empty()) {
      if (self->transition(State::waiting)) {
        Impl::report(self, State::waiting, NWError{std::make_error_code(std::errc::address_not_available)});
      }
      return;
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(self->host_, ec);
    if (!ec) {
      // A numeric address needs no resolver (and no resolver thread).
      Impl::connectFrom(self, std::make_shared<const Impl::Endpoints>(1, tcp::endpoint(address, self->port_)), 0,
                        std::nullopt);
      return;
    }
    im.resolver.async_resolve(
        self->host_, std::to_string(self->port_),
        asio::bind_executor(im.strand, [self](const boost::system::error_code& rec, tcp::resolver::results_type results) {
          if (self->state() == State::cancelled) return;
          if (rec || results.empty()) {
            if (self->transition(State::waiting)) Impl::report(self, State::waiting, toError(rec));
            return;
          }
          auto endpoints = std::make_shared<Impl::Endpoints>();
          for (const auto& result : results) endpoints->push_back(result.endpoint());
          Impl::connectFrom(self, std::move(endpoints), 0, std::nullopt);
        }));
  });
}

void NWConnection::Impl::report(const std::shared_ptr<NWConnection>& c, State state, std::optional<NWError> error) {
  {
    MutexLock guard(c->impl_->mutex);
    c->impl_->outbox.emplace_back([c = c.get(), state, error] { c->notify(state, error); });
  }
  Impl::deliver(*c);
}

void NWConnection::Impl::connectFrom(const std::shared_ptr<NWConnection>& self,
                                     std::shared_ptr<const Endpoints> endpoints, std::size_t next,
                                     std::optional<NWError> refused) {
  if (next >= endpoints->size()) {  // the last address had a refused peer
    if (self->transition(State::waiting)) report(self, State::waiting, refused);
    return;
  }
  Impl& im = *self->impl_;
  const auto from = endpoints->begin() + static_cast<std::ptrdiff_t>(next);
  asio::async_connect(
      im.socket, from, endpoints->end(),
      asio::bind_executor(im.strand, [self, endpoints, refused](const boost::system::error_code& ec,
                                                                Endpoints::const_iterator at) {
        if (self->state() == State::cancelled) return;
        if (ec) {
          // A refused peer says more than the connect errors of the addresses after it.
          if (self->transition(State::waiting)) report(self, State::waiting, refused ? refused : toError(ec));
          return;
        }
        Impl& im = *self->impl_;
        if (std::optional<NWError> failure = refusePeer(*self, im)) {
          if (self->state() == State::cancelled) return;
          connectFrom(self, endpoints, static_cast<std::size_t>(at - endpoints->begin()) + 1,
                      refused ? refused : failure);
          return;
        }
        {
          MutexLock guard(im.mutex);
          boost::system::error_code ignored;
          im.socket.set_option(tcp::no_delay(true), ignored);
          im.protocol = im.socket.local_endpoint(ignored).protocol();
          // Taken out of the reactor: a waiting thread polls it by itself.
          im.fd = im.socket.release(ignored);
          if (!self->transition(State::ready)) return;
        }
        report(self, State::ready, std::nullopt);
      }));
}

std::optional<NWError> NWConnection::Impl::refusePeer(NWConnection& c, Impl& im) {
  boost::system::error_code ec;
  tcp::endpoint local;
  tcp::endpoint remote;
  {
    MutexLock guard(im.mutex);
    local = im.socket.local_endpoint(ec);
    if (!ec) remote = im.socket.remote_endpoint(ec);
  }
  const NWParameters& p = c.parameters_;
  const bool admitted = !ec && (p.peerCheck ? p.peerCheck(local, remote, p.trustedPeerOwners)
                                            : admitsPeer(local, remote, p.trustedPeerOwners));
  if (admitted) return std::nullopt;
  MutexLock guard(im.mutex);
  boost::system::error_code ignored;
  im.socket.close(ignored);
  return ec ? *toError(ec) : NWError{std::make_error_code(std::errc::permission_denied)};
}

// Moves what can be paid now into the outbox.
void NWConnection::Impl::serve(NWConnection& c, Impl& im) {
  // The break handler runs inside delivery.serve(), under the same lock.
  im.delivery.serve(c.state(), im.outbox, [&c](NWDelivery::Calls& out) REQUIRES(c.impl_->mutex) {
    const NWError error = *c.impl_->delivery.readError();
    if (c.transition(State::failed)) out.emplace_back([&c, error] { c.notify(State::failed, error); });
  });
}

void NWConnection::Impl::handOff(NWConnection& c, Impl& im) {
  if (im.outbox.empty() || im.delivering) return;  // a payer checks the outbox again before it stops
  if (im.waiter != nullptr) {
    nudgeWaiter(im);  // the waiter pays out
    return;
  }
  asio::post(im.strand, [self = c.shared_from_this()] { Impl::deliver(*self); });
}

void NWConnection::Impl::nudgeWaiter(Impl& im) {
  if (im.waiter != nullptr && im.waiter->thread_ != std::this_thread::get_id()) im.waiter->wake();
}

void NWConnection::Impl::deliver(NWConnection& c) {
  Impl& im = *c.impl_;
  UniqueMutexLock guard(im.mutex);
  if (im.delivering) return;
  im.delivering = true;
  while (!im.outbox.empty()) {
    NWDelivery::Calls calls;
    calls.swap(im.outbox);
    guard.unlock();
    for (auto& call : calls) call();
    guard.lock();
  }
  im.delivering = false;
  // A waiter that left these to us waits to be told that its socket is its
  // own to poll again.
  nudgeWaiter(im);
}

// The queue waits for bytes while a receive wants them and no Waiter serves
// the connection.
void NWConnection::Impl::readSome(NWConnection& c, Impl& im) {
  if (im.reading || im.waiter != nullptr || !im.delivery.wantsBytes() || c.state() != State::ready) return;
  if (!Impl::lend(im)) return;
  im.reading = true;
  im.socket.async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(im.strand, [self = c.shared_from_this()](const boost::system::error_code& ec) {
        Impl& im = *self->impl_;
        {
          MutexLock guard(im.mutex);
          im.reading = false;
          if (!ec) {
            Impl::readNow(im);
          } else if (self->state() != State::cancelled) {
            im.delivery.readFailed(*toError(ec));
          }
          Impl::serve(*self, im);
          Impl::readSome(*self, im);
        }
        Impl::deliver(*self);
      }));
}

// One read, without blocking: bytes, the end of the stream, a failure, or
// nothing yet.
void NWConnection::Impl::readNow(Impl& im) {
  if (im.fd < 0) return;
  ssize_t n;
  do {
    n = ::recv(im.fd, im.scratch.data(), im.scratch.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    im.delivery.addBytes(im.scratch.data(), static_cast<std::size_t>(n));
  } else if (n == 0) {
    im.delivery.endOfStream();
  } else if (!wouldBlock(errno)) {
    // Kept until someone uses the connection: the failure shows when a
    // receive or a send meets it.
    im.delivery.readFailed(*toError(errnoCode(errno)));
  }
}

// Registers the descriptor with the queue's reactor, for its waits.
bool NWConnection::Impl::lend(Impl& im) {
  if (im.lent) return true;
  if (im.fd < 0) return false;
  boost::system::error_code ec;
  im.socket.assign(im.protocol, im.fd, ec);
  im.lent = !ec;
  return im.lent;
}

// Takes the descriptor out of the reactor again, once nothing waits on it.
void NWConnection::Impl::takeBack(Impl& im) {
  if (!im.lent) return;
  boost::system::error_code ignored;
  im.fd = im.socket.release(ignored);
  im.lent = false;
}

void NWConnection::cancel() {
  if (!transition(State::cancelled)) return;
  if (!impl_) return;  // never started: nothing to close, nobody to tell
  MutexLock guard(impl_->mutex);
  if (impl_->waiter != nullptr) {
    // The socket is closed once the waiter no longer polls it.
    impl_->closeWhenServed = true;
    impl_->waiter->wake();
    return;
  }
  // Closing on the strand keeps it apart from a connect still under way there.
  asio::post(impl_->strand, [self = shared_from_this()] { Impl::close(*self); });
}

void NWConnection::Impl::close(NWConnection& c) {
  Impl& im = *c.impl_;
  {
    MutexLock guard(im.mutex);
    boost::system::error_code ignored;
    im.resolver.cancel();
    im.socket.close(ignored);  // a connect, or a registered wait, completes with operation_aborted
    if (!im.lent && im.fd >= 0) ::close(im.fd);
    im.fd = -1;
    im.lent = false;
    Impl::serve(c, im);
    im.outbox.emplace_back([&c] { c.notify(State::cancelled, std::nullopt); });
    for (Impl::PendingWrite& w : im.writes) {
      im.outbox.emplace_back([done = std::move(w.completion)] { done(abortedError()); });
    }
    im.writes.clear();
  }
  Impl::deliver(c);
}

void NWConnection::send(std::string content, bool /*isComplete*/, SendCompletion completion) {
  if (!impl_) {
    DispatchQueue::global().async([completion = std::move(completion)] { completion(notConnectedError()); });
    return;
  }
  Impl& im = *impl_;
  MutexLock guard(im.mutex);
  const State s = state();
  const std::optional<NWError>& readError = im.delivery.readError();
  if (s != State::ready || readError) {
    const NWError error = s == State::cancelled ? abortedError() : readError.value_or(notConnectedError());
    im.delivery.payOwed(im.outbox);
    if (readError && transition(State::failed)) im.outbox.emplace_back([this, error] { notify(State::failed, error); });
    im.outbox.emplace_back([completion = std::move(completion), error] { completion(error); });
    Impl::handOff(*this, im);
    return;
  }
  im.writes.push_back({std::move(content), std::move(completion)});
  if (im.writes.size() > 1) return;  // behind the others, in order
  // Write at once, on this thread; only what the socket does not take now waits.
  const boost::system::error_code ec = Impl::writePending(im);
  if (ec) {
    Impl::failWrites(*this, im, ec);
    Impl::handOff(*this, im);
    return;
  }
  if (im.writes.empty()) return;  // done: its completion goes with the next event
  // The rest is written by the Waiter, which polls for writability, or by the queue.
  Impl::nudgeWaiter(im);
  Impl::waitToWrite(*this, im);
}

// Writes what is waiting, as far as the socket takes it. A write done at once
// owes its completion to the next event; what remains stays queued.
boost::system::error_code NWConnection::Impl::writePending(Impl& im) {
  while (!im.writes.empty()) {
    Impl::PendingWrite& w = im.writes.front();
    const ssize_t n = ::send(im.fd, w.content.data(), w.content.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return {};
      return errnoCode(errno);
    }
    w.content.erase(0, static_cast<std::size_t>(n));
    if (!w.content.empty()) continue;
    im.delivery.owe(std::move(w.completion));
    im.writes.pop_front();
  }
  return {};
}

// A write failed: earlier completions first, then the failure, then every write still queued.
void NWConnection::Impl::failWrites(NWConnection& c, Impl& im, const boost::system::error_code& ec) {
  const NWError failure = c.state() == State::cancelled ? abortedError() : *toError(ec);
  im.delivery.payOwed(im.outbox);
  if (c.transition(State::failed)) im.outbox.emplace_back([&c, failure] { c.notify(State::failed, failure); });
  for (Impl::PendingWrite& w : im.writes) {
    im.outbox.emplace_back([done = std::move(w.completion), failure] { done(failure); });
  }
  im.writes.clear();
}

void NWConnection::Impl::waitToWrite(NWConnection& c, Impl& im) {
  if (im.waitingToWrite || im.waiter != nullptr || im.writes.empty()) return;
  if (!Impl::lend(im)) return;
  im.waitingToWrite = true;
  im.socket.async_wait(tcp::socket::wait_write,
                       asio::bind_executor(im.strand, [self = c.shared_from_this()](const boost::system::error_code& ec) {
                         Impl& im = *self->impl_;
                         {
                           MutexLock guard(im.mutex);
                           im.waitingToWrite = false;
                           const boost::system::error_code failure = ec ? ec : Impl::writePending(im);
                           if (failure) {
                             Impl::failWrites(*self, im, failure);
                           } else {
                             im.delivery.payOwed(im.outbox);
                             Impl::waitToWrite(*self, im);
                           }
                         }
                         Impl::deliver(*self);
                       }));
}

void NWConnection::receive(std::size_t /*minimumIncompleteLength*/, std::size_t maximumLength,
                           ReceiveCompletion completion) {
  // Every completion hands over at least one byte, which meets any minimum of 1.
  if (!impl_) {
    DispatchQueue::global().async(
        [completion = std::move(completion)] { completion(std::nullopt, false, notConnectedError()); });
    return;
  }
  Impl& im = *impl_;
  MutexLock guard(im.mutex);
  im.delivery.addReceive(maximumLength, std::move(completion));
  Impl::serve(*this, im);
  Impl::handOff(*this, im);
  if (!im.delivery.wantsBytes()) return;
  // The bytes are read by the Waiter, which polls for them, or by the queue.
  Impl::nudgeWaiter(im);
  Impl::readSome(*this, im);
}

// Waiter

NWConnection::Waiter::Waiter(NWConnection& connection)
    : connection_(connection.shared_from_this()), wakeFd_(threadWakeFd()), thread_(std::this_thread::get_id()) {
  Impl* im = connection_->impl_.get();
  if (im == nullptr || wakeFd_ < 0) return;
  MutexLock guard(im->mutex);
  if (im->waiter != nullptr || im->reading || im->waitingToWrite || connection_->state() == State::cancelled) return;
  Impl::takeBack(*im);
  im->waiter = this;
  active_ = true;
}

NWConnection::Waiter::~Waiter() {
  if (!active_) return;
  NWConnection& c = *connection_;
  Impl& im = *c.impl_;
  MutexLock guard(im.mutex);
  im.waiter = nullptr;
  // Back to the queue: what is still pending, then the close that waited for us.
  if (im.closeWhenServed) {
    asio::post(im.strand, [self = connection_] { Impl::close(*self); });
    return;
  }
  Impl::handOff(c, im);
  Impl::readSome(c, im);
  Impl::waitToWrite(c, im);
}

void NWConnection::Waiter::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool NWConnection::Waiter::runOnce(DispatchTime deadline) {
  if (!active_) return false;
  NWConnection& c = *connection_;
  Impl& im = *c.impl_;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
  bool payNow = false;
  {
    MutexLock guard(im.mutex);
    Impl::serve(c, im);
    if (!im.outbox.empty()) {
      // Paid here unless the queue's thread is paying already; then it pays
      // these too, and a signal or a receive from it wakes this thread.
      payNow = !im.delivering;
    } else if (!im.closeWhenServed) {
      short events = 0;
      if (im.delivery.wantsBytes() && c.state() == State::ready) events |= POLLIN;
      if (!im.writes.empty()) events |= POLLOUT;
      if (events != 0) fds[1] = {im.fd, events, 0};
    }
  }
  if (payNow) {
    Impl::deliver(c);
    return true;
  }
  // With no interest in the socket this only waits to be woken: by a signal,
  // or by a receive, a send or cancel() from another thread.
  int r;
  do {
    r = ::poll(fds, 2, millisecondsUntil(deadline));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return true;
  if (fds[0].revents != 0) {
    std::uint64_t drained;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
  }
  if (fds[1].revents == 0) return true;
  {
    MutexLock guard(im.mutex);
    if (im.closeWhenServed) return true;
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && im.delivery.wantsBytes()) Impl::readNow(im);
    if ((fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !im.writes.empty()) {
      const boost::system::error_code ec = Impl::writePending(im);
      if (ec) Impl::failWrites(c, im, ec);
    }
    Impl::serve(c, im);
  }
  Impl::deliver(c);
  return true;
}

}  // namespace qf
