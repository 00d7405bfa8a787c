#include "platform/nw_connection.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/dispatch_queue.h"
#include "platform/peer_owner.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<NWConnection::Identity> nextIdentity{1};

// Bytes read ahead of any receive are kept up to this much; the rest waits in
// the socket.
constexpr std::size_t kReadAhead = 64 * 1024;

std::optional<NWError> toError(const boost::system::error_code& ec) {
  if (!ec) return std::nullopt;
  return NWError{std::error_code(ec)};
}

NWError abortedError() { return NWError{std::make_error_code(std::errc::operation_canceled)}; }
NWError notConnectedError() { return NWError{std::make_error_code(std::errc::not_connected)}; }

// The connected socket's peer is judged before the connection is ready, so a
// refused one has never carried a byte. Its socket is closed at once.
std::optional<NWError> refusePeer(tcp::socket& socket, const NWParameters& parameters) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp::endpoint remote = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
  if (!ec && admitsPeer(local, remote, parameters.trustedPeerOwners)) return std::nullopt;
  boost::system::error_code ignored;
  socket.close(ignored);
  return ec ? *toError(ec) : NWError{std::make_error_code(std::errc::permission_denied)};
}

}  // namespace

// How the connection works inside:
//
// - Handlers run on the connection's strand, so its callbacks run one at a
//   time and in order. Every callback is called from a handler.
// - The socket is touched from any thread (a send writes at once from the
//   caller's thread, which costs no thread hop), so every operation started on
//   it is started under `mutex`. Before the connection is ready only the strand
//   touches it.
// - While ready, a read is always pending ("read ahead"): received bytes wait
//   in `received` for a receive to ask for them, and a receive asked for before
//   they come is completed by the read's handler, with no hop of its own.
// - A write that completes at once owes its completion, which is delivered
//   with the connection's next event (data, end of stream, failure, a receive
//   finding data waiting, cancellation), ahead of that event's own callbacks.
struct NWConnection::Impl {
  struct PendingReceive {
    std::size_t maximumLength;
    ReceiveCompletion completion;
  };
  struct PendingWrite {
    std::string content;  // what is left to write
    SendCompletion completion;
  };
  using Calls = std::vector<std::function<void()>>;

  explicit Impl(asio::io_context& context)
      : strand(asio::make_strand(context.get_executor())), socket(strand), resolver(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::vector<char> scratch = std::vector<char>(kReadAhead);  // the pending read's target; outlives the socket
  tcp::socket socket;
  tcp::resolver resolver;          // strand only
  StateUpdateHandler stateHandler; // strand only

  std::mutex mutex;                      // guards the fields below, and starting operations on `socket`
  std::deque<PendingReceive> receives;   // guarded by mutex: asked for, not yet served
  std::string received;                  // guarded by mutex: read ahead, not yet handed out
  bool endOfStream = false;              // guarded by mutex: the peer finished sending
  std::optional<NWError> readError;      // guarded by mutex: the connection broke while reading
  bool reading = false;                  // guarded by mutex: a read is pending on the socket
  std::deque<SendCompletion> owed;       // guarded by mutex: writes done, completions not yet delivered
  std::deque<PendingWrite> writes;       // guarded by mutex: writes waiting for the socket to take them
  bool waitingToWrite = false;           // guarded by mutex: a wait for writability is pending

  // Under mutex.
  static void readAhead(NWConnection& c);
  static void payOwed(Impl& im, Calls& calls);
  static void serve(NWConnection& c, Calls& calls);
  static void waitToWrite(NWConnection& c);
  // On the strand.
  static void onRead(NWConnection& c, const boost::system::error_code& ec, std::size_t n);
  static void onWritable(NWConnection& c, const boost::system::error_code& waitError);
  // From anywhere: serves on the strand what can be served now.
  static void serveSoon(NWConnection& c);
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

// On the strand only, so that the handler sees states in the order they happened.
void NWConnection::notify(State state, std::optional<NWError> error) {
  if (impl_->stateHandler) impl_->stateHandler(state, std::move(error));
}

void NWConnection::start(DispatchQueue& queue) {
  impl_ = std::make_unique<Impl>(queue.context());
  impl_->stateHandler = std::move(pendingStateHandler_);
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    if (!self->transition(State::preparing)) return;  // cancelled before it began
    self->notify(State::preparing, std::nullopt);

    auto onConnected = [self](const boost::system::error_code& ec, const tcp::endpoint&) {
      if (self->state() == State::cancelled) return;
      if (ec) {
        if (self->transition(State::waiting)) self->notify(State::waiting, toError(ec));
        return;
      }
      Impl& im = *self->impl_;
      if (auto refused = refusePeer(im.socket, self->parameters_)) {
        if (self->transition(State::waiting)) self->notify(State::waiting, refused);
        return;
      }
      {
        std::lock_guard<std::mutex> guard(im.mutex);
        boost::system::error_code ignored;
        im.socket.set_option(tcp::no_delay(true), ignored);
        im.socket.non_blocking(true, ignored);  // writes from callers' threads must never block
        if (!self->transition(State::ready)) return;
        Impl::readAhead(*self);
      }
      self->notify(State::ready, std::nullopt);
    };

    if (self->host_.empty()) {
      if (self->transition(State::waiting)) {
        self->notify(State::waiting, NWError{std::make_error_code(std::errc::address_not_available)});
      }
      return;
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(self->host_, ec);
    if (!ec) {
      // A numeric address needs no resolver (and no resolver thread).
      std::vector<tcp::endpoint> one{tcp::endpoint(address, self->port_)};
      asio::async_connect(im.socket, one, asio::bind_executor(im.strand, onConnected));
      return;
    }
    im.resolver.async_resolve(
        self->host_, std::to_string(self->port_),
        asio::bind_executor(im.strand, [self, onConnected](const boost::system::error_code& rec,
                                                            tcp::resolver::results_type results) {
          if (self->state() == State::cancelled) return;
          if (rec || results.empty()) {
            if (self->transition(State::waiting)) self->notify(State::waiting, toError(rec));
            return;
          }
          asio::async_connect(self->impl_->socket, results, asio::bind_executor(self->impl_->strand, onConnected));
        }));
  });
}

// Keeps one read pending while the connection is ready and
// the bytes read ahead are few. The read holds the connection only weakly, so
// a connection nobody holds any more can go.
void NWConnection::Impl::readAhead(NWConnection& c) {
  Impl& im = *c.impl_;
  if (im.reading || im.endOfStream || im.readError || c.state() != State::ready || im.received.size() >= kReadAhead) {
    return;
  }
  im.reading = true;
  im.socket.async_read_some(
      asio::buffer(im.scratch),
      asio::bind_executor(im.strand, [weak = c.weak_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (auto self = weak.lock()) Impl::onRead(*self, ec, n);
      }));
}

void NWConnection::Impl::onRead(NWConnection& c, const boost::system::error_code& ec, std::size_t n) {
  Impl& im = *c.impl_;
  Impl::Calls calls;
  {
    std::lock_guard<std::mutex> guard(im.mutex);
    im.reading = false;
    if (n > 0) {
      im.received.append(im.scratch.data(), n);
    } else if (ec == asio::error::eof) {
      im.endOfStream = true;
    } else if (c.state() == State::cancelled) {
      im.readError = abortedError();
    } else {
      // Kept until someone uses the connection: the failure shows when a
      // receive or a send meets it, as it would without reading ahead.
      im.readError = toError(ec ? ec : asio::error::connection_reset);
    }
    Impl::serve(c, calls);
    Impl::readAhead(c);
  }
  for (auto& call : calls) call();
}

// Writes that completed at once came before whatever happens next, so their
// completions go into `calls` ahead of that event's.
void NWConnection::Impl::payOwed(Impl& im, Calls& calls) {
  for (SendCompletion& done : im.owed) calls.emplace_back([done = std::move(done)] { done(std::nullopt); });
  im.owed.clear();
}

// Moves owed send completions, then every receive that can
// be answered now, into `calls`, in that order.
void NWConnection::Impl::serve(NWConnection& c, Calls& calls) {
  Impl& im = *c.impl_;
  Impl::payOwed(im, calls);
  const State s = c.state();
  while (!im.receives.empty()) {
    Impl::PendingReceive& r = im.receives.front();
    if (!im.received.empty()) {
      const std::size_t take = std::min(r.maximumLength, im.received.size());
      std::string data;
      if (take == im.received.size()) {
        data.swap(im.received);
      } else {
        data = im.received.substr(0, take);
        im.received.erase(0, take);
      }
      calls.emplace_back([c = std::move(r.completion), data = std::move(data)]() mutable {
        c(std::move(data), false, std::nullopt);
      });
    } else if (im.endOfStream && s == State::ready) {
      calls.emplace_back([c = std::move(r.completion)] { c(std::nullopt, true, std::nullopt); });
    } else if (im.readError || s != State::ready) {
      const NWError error = s == State::cancelled ? abortedError() : im.readError.value_or(notConnectedError());
      if (im.readError && c.transition(State::failed)) {
        calls.emplace_back([&c, error] { c.notify(State::failed, error); });
      }
      calls.emplace_back([done = std::move(r.completion), error] { done(std::nullopt, false, error); });
    } else {
      break;  // waits for the pending read
    }
    im.receives.pop_front();
  }
}

void NWConnection::Impl::serveSoon(NWConnection& c) {
  asio::post(c.impl_->strand, [self = c.shared_from_this()] {
    Impl::Calls calls;
    {
      std::lock_guard<std::mutex> guard(self->impl_->mutex);
      Impl::serve(*self, calls);
      Impl::readAhead(*self);
    }
    for (auto& call : calls) call();
  });
}

void NWConnection::cancel() {
  if (!transition(State::cancelled)) return;
  if (!impl_) return;  // never started: nothing to close, nobody to tell
  // Closing on the strand keeps it apart from a connect still under way there.
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    Impl::Calls calls;
    {
      std::lock_guard<std::mutex> guard(im.mutex);
      boost::system::error_code ignored;
      im.resolver.cancel();
      im.socket.close(ignored);  // a pending read or wait completes with operation_aborted
      Impl::serve(*self, calls);
      for (Impl::PendingWrite& w : im.writes) {
        calls.emplace_back([c = std::move(w.completion)] { c(abortedError()); });
      }
      im.writes.clear();
    }
    self->notify(State::cancelled, std::nullopt);
    for (auto& call : calls) call();
  });
}

void NWConnection::send(std::string content, bool /*isComplete*/, SendCompletion completion) {
  if (!impl_) {
    DispatchQueue::global().async([completion = std::move(completion)] { completion(notConnectedError()); });
    return;
  }
  Impl& im = *impl_;
  std::lock_guard<std::mutex> guard(im.mutex);
  const State s = state();
  if (s != State::ready || im.readError) {
    const NWError error = s == State::cancelled ? abortedError() : im.readError.value_or(notConnectedError());
    const bool broke = im.readError.has_value();
    asio::post(im.strand, [self = shared_from_this(), completion = std::move(completion), error, broke] {
      if (broke && self->transition(State::failed)) self->notify(State::failed, error);
      completion(error);
    });
    return;
  }
  if (!im.writes.empty()) {
    im.writes.push_back({std::move(content), std::move(completion)});  // behind the others, in order
    return;
  }
  // Write at once, on this thread; only what the socket does not take now waits.
  boost::system::error_code ec;
  const std::size_t n = im.socket.write_some(asio::buffer(content), ec);
  if (!ec && n == content.size()) {
    im.owed.push_back(std::move(completion));
    return;
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    std::deque<SendCompletion> earlier;  // their completions go first, in order
    earlier.swap(im.owed);
    asio::post(im.strand, [self = shared_from_this(), earlier = std::move(earlier), completion = std::move(completion),
                           ec]() mutable {
      for (SendCompletion& done : earlier) done(std::nullopt);
      if (self->transition(State::failed)) self->notify(State::failed, toError(ec));
      completion(toError(ec));
    });
    return;
  }
  content.erase(0, n);
  im.writes.push_back({std::move(content), std::move(completion)});
  Impl::waitToWrite(*this);
}

void NWConnection::Impl::waitToWrite(NWConnection& c) {
  Impl& im = *c.impl_;
  if (im.waitingToWrite) return;
  im.waitingToWrite = true;
  im.socket.async_wait(tcp::socket::wait_write,
                       asio::bind_executor(im.strand, [self = c.shared_from_this()](const boost::system::error_code& ec) {
                         Impl::onWritable(*self, ec);
                       }));
}

// Writes what is waiting, as far as the socket takes it.
void NWConnection::Impl::onWritable(NWConnection& c, const boost::system::error_code& waitError) {
  Impl& im = *c.impl_;
  Impl::Calls calls;
  std::optional<NWError> failure;
  bool failedNow = false;
  {
    std::lock_guard<std::mutex> guard(im.mutex);
    im.waitingToWrite = false;
    Impl::payOwed(im, calls);
    boost::system::error_code ec = waitError;
    while (!ec && !im.writes.empty()) {
      Impl::PendingWrite& w = im.writes.front();
      const std::size_t n = im.socket.write_some(asio::buffer(w.content), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        Impl::waitToWrite(c);
        break;
      }
      if (ec) break;
      w.content.erase(0, n);
      if (w.content.empty()) {
        calls.emplace_back([c = std::move(w.completion)] { c(std::nullopt); });
        im.writes.pop_front();
      }
    }
    if (ec) {
      failure = c.state() == State::cancelled ? abortedError() : *toError(ec);
      failedNow = c.transition(State::failed);
      for (Impl::PendingWrite& w : im.writes) {
        calls.emplace_back([c = std::move(w.completion), failure] { c(failure); });
      }
      im.writes.clear();
    }
  }
  if (failedNow) c.notify(State::failed, failure);
  for (auto& call : calls) call();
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
  std::lock_guard<std::mutex> guard(im.mutex);
  im.receives.push_back({std::max<std::size_t>(1, maximumLength), std::move(completion)});
  const bool answerable = !im.received.empty() || im.endOfStream || im.readError || state() != State::ready;
  if (answerable) {
    Impl::serveSoon(*this);
  } else {
    Impl::readAhead(*this);  // the pending read's handler answers it
  }
}

}  // namespace qf
