// The public calls and the connect path. How the inside works, and which
// thread runs what: nw_connection_impl.h.
#include "platform/nw_connection.h"

#include <atomic>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "platform/dispatch_queue.h"
#include "platform/nw_connection_impl.h"
#include "platform/peer_owner.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<NWConnection::Identity> nextIdentity{1};

// Why a connect to the host's last address failed.
NWError connectError(const boost::system::error_code& ec) {
  ConnectCause cause = ConnectCause::other;
  if (ec == asio::error::connection_refused) {
    cause = ConnectCause::refused;
  } else if (ec == asio::error::timed_out) {
    cause = ConnectCause::timedOut;
  } else if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) {
    cause = ConnectCause::unreachable;
  }
  return NWError{std::error_code(ec), cause};
}

// Why the host gave no address: the resolver says there is none, or could not
// find out (no name server answered, say).
NWError resolveError(const boost::system::error_code& ec) {
  if (!ec) return NWError{std::make_error_code(std::errc::address_not_available), ConnectCause::nameNotFound};
  const bool none = ec == asio::error::host_not_found || ec == asio::error::no_data;
  return NWError{std::error_code(ec), none ? ConnectCause::nameNotFound : ConnectCause::nameLookupFailed};
}

// A peer the rule refused: whose it is, when the kernel told.
NWError refusedPeer(const PeerFinding* peer) {
  NWError error{std::make_error_code(std::errc::permission_denied), ConnectCause::untrustedListener};
  if (peer == nullptr) return error;  // a check of the parameters' own, which says no more
  if (peer->place == PeerFinding::Place::local && peer->owner) {
    error.listenerOwner = peer->owner;
  } else {
    error.cause = ConnectCause::unknownListener;
  }
  return error;
}

}  // namespace

std::string_view connectCauseName(ConnectCause cause) noexcept {
  switch (cause) {
    case ConnectCause::other: return "other";
    case ConnectCause::refused: return "refused";
    case ConnectCause::timedOut: return "timed-out";
    case ConnectCause::nameNotFound: return "name-not-found";
    case ConnectCause::nameLookupFailed: return "name-lookup-failed";
    case ConnectCause::unreachable: return "unreachable";
    case ConnectCause::untrustedListener: return "untrusted-listener";
    case ConnectCause::unknownListener: return "unknown-listener";
  }
  return "other";
}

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

// Only from runCallbacks(), so that the handler sees states in the order they
// happened.
void NWConnection::notify(State state, std::optional<NWError> error) {
  if (impl_->stateHandler) impl_->stateHandler(state, std::move(error));
}

void NWConnection::start(DispatchQueue& queue) {
  impl_ = std::make_unique<Impl>(*this, queue.context());
  impl_->stateHandler = std::move(pendingStateHandler_);
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    if (!self->transition(State::preparing)) return;  // cancelled before it began
    im.report(State::preparing, std::nullopt);

    if (self->host_.empty()) {
      if (self->transition(State::waiting)) im.report(State::waiting, resolveError({}));
      return;
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(self->host_, ec);
    if (!ec) {
      // A numeric address needs no resolver (and no resolver thread).
      im.connectFrom(std::make_shared<const Impl::Endpoints>(1, tcp::endpoint(address, self->port_)), 0, std::nullopt);
      return;
    }
    im.resolver.async_resolve(self->host_, std::to_string(self->port_),
                              asio::bind_executor(im.strand, [self](const boost::system::error_code& rec,
                                                                    tcp::resolver::results_type results) {
                                if (self->state() == State::cancelled) return;
                                Impl& im = *self->impl_;
                                if (rec || results.empty()) {
                                  if (self->transition(State::waiting)) im.report(State::waiting, resolveError(rec));
                                  return;
                                }
                                auto endpoints = std::make_shared<Impl::Endpoints>();
                                for (const auto& result : results) endpoints->push_back(result.endpoint());
                                im.connectFrom(std::move(endpoints), 0, std::nullopt);
                              }));
  });
}

void NWConnection::Impl::report(State state, std::optional<NWError> error) {
  bool runHere;
  {
    MutexLock guard(mutex);
    callbacks.emplace_back([c = &connection, state, error] { c->notify(state, error); });
    runHere = next(Thread::strand);
  }
  if (runHere) runCallbacks();
}

void NWConnection::Impl::connectFrom(std::shared_ptr<const Endpoints> endpoints, std::size_t next,
                                     std::optional<NWError> refused) {
  NWConnection& c = connection;
  if (next >= endpoints->size()) {  // the last address had a refused peer
    if (c.transition(State::waiting)) report(State::waiting, refused);
    return;
  }
  const auto from = endpoints->begin() + static_cast<std::ptrdiff_t>(next);
  asio::async_connect(
      socket, from, endpoints->end(),
      asio::bind_executor(strand, [self = c.shared_from_this(), endpoints, refused](const boost::system::error_code& ec,
                                                                                    Endpoints::const_iterator at) {
        if (self->state() == State::cancelled) return;
        Impl& im = *self->impl_;
        if (ec) {
          // A refused peer says more than the connect errors of the addresses after it.
          if (self->transition(State::waiting)) im.report(State::waiting, refused ? refused : connectError(ec));
          return;
        }
        if (std::optional<NWError> failure = im.refusePeer()) {
          if (self->state() == State::cancelled) return;
          im.connectFrom(endpoints, static_cast<std::size_t>(at - endpoints->begin()) + 1, refused ? refused : failure);
          return;
        }
        {
          MutexLock guard(im.mutex);
          boost::system::error_code ignored;
          im.socket.set_option(tcp::no_delay(true), ignored);
          im.protocol = im.socket.local_endpoint(ignored).protocol();
          // Out of the reactor: whoever drives it next says how it is watched.
          im.fd = static_cast<NativeSocket>(im.socket.release(ignored));
          prepareNonBlockingIo(im.fd);
          im.drive(Driver::idle);
          if (!self->transition(State::ready)) return;
        }
        im.report(State::ready, std::nullopt);
      }));
}

std::optional<NWError> NWConnection::Impl::refusePeer() {
  boost::system::error_code ec;
  tcp::endpoint local;
  tcp::endpoint remote;
  {
    MutexLock guard(mutex);
    local = socket.local_endpoint(ec);
    if (!ec) remote = socket.remote_endpoint(ec);
  }
  const NWParameters& p = connection.parameters_;
  std::optional<NWError> refusal;
  if (ec) {
    refusal = toError(ec);
  } else if (p.peerCheck) {
    if (!p.peerCheck(local, remote, p.trustedPeerOwners)) refusal = refusedPeer(nullptr);
  } else if (const PeerFinding peer = findPeer(local, remote); !admits(peer, p.trustedPeerOwners)) {
    refusal = refusedPeer(&peer);
  }
  if (!refusal) return std::nullopt;
  MutexLock guard(mutex);
  boost::system::error_code ignored;
  socket.close(ignored);
  return refusal;
}

void NWConnection::cancel() {
  if (!transition(State::cancelled)) return;
  if (!impl_) return;  // never started: nothing to close, nobody to tell
  Impl& im = *impl_;
  MutexLock guard(im.mutex);
  if (im.driver == Impl::Driver::drivingThread) {
    // The driving thread lets go of the descriptor, which its DrivingThread's end
    // closes. The receives the cancel ends are failed here and now, for
    // whoever runs the callbacks next: the driving thread may watch for
    // nothing already (standing aside while another thread runs callbacks, or
    // having seen the state change, made above without the lock), so that
    // its watches do not change and next() alone would not interrupt it.
    im.drive(Impl::Driver::closing);
    im.collect();
    im.next(Impl::Thread::caller);
    return;
  }
  // Closed on the strand, apart from a connect still under way there.
  asio::post(im.strand, [self = shared_from_this()] { self->impl_->close(); });
}

void NWConnection::send(std::string content, bool isComplete, SendCompletion completion) {
  send(std::make_shared<const std::string>(std::move(content)), isComplete, std::move(completion));
}

void NWConnection::send(std::shared_ptr<const std::string> content, bool /*isComplete*/, SendCompletion completion) {
  if (!impl_) {
    DispatchQueue::global().async([completion = std::move(completion)] { completion(Impl::notConnectedError()); });
    return;
  }
  Impl& im = *impl_;
  MutexLock guard(im.mutex);
  const State s = state();
  const std::optional<NWError>& readError = im.delivery.readError();
  if (s != State::ready || readError) {
    const NWError error = s == State::cancelled ? Impl::abortedError() : readError.value_or(Impl::notConnectedError());
    im.delivery.collectWrites(im.callbacks);
    if (readError && transition(State::failed)) {
      im.callbacks.emplace_back([this, error] { notify(State::failed, error); });
    }
    im.callbacks.emplace_back([completion = std::move(completion), error] { completion(error); });
  } else {
    im.writes.push_back({std::move(content), 0, std::move(completion)});
    // Written at once, on this thread, unless earlier writes are still
    // pending (then it goes behind them); what the socket does not take now is
    // left to the driver. A write done has its completion run with the next
    // event.
    if (im.writes.size() == 1) {
      if (const boost::system::error_code ec = im.writeQueued()) im.failWrites(ec);
    }
  }
  im.next(Impl::Thread::caller);
}

void NWConnection::receive(std::size_t /*minimumIncompleteLength*/, std::size_t maximumLength,
                           ReceiveCompletion completion) {
  // Every completion hands over at least one byte, which meets any minimum of 1.
  if (!impl_) {
    DispatchQueue::global().async(
        [completion = std::move(completion)] { completion(std::nullopt, false, Impl::notConnectedError()); });
    return;
  }
  Impl& im = *impl_;
  MutexLock guard(im.mutex);
  im.delivery.addReceive(maximumLength, std::move(completion));
  im.collect();
  im.next(Impl::Thread::caller);
}

}  // namespace qf
