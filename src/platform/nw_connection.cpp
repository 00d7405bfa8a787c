#include "platform/nw_connection.h"

#include <deque>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "platform/dispatch_queue.h"

namespace qf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<NWConnection::Identity> nextIdentity{1};

std::optional<NWError> toError(const boost::system::error_code& ec) {
  if (!ec) return std::nullopt;
  return NWError{std::error_code(ec)};
}

NWError abortedError() { return NWError{std::make_error_code(std::errc::operation_canceled)}; }
NWError notConnectedError() { return NWError{std::make_error_code(std::errc::not_connected)}; }

}  // namespace

// Everything Asio; used only on the connection's strand once started.
struct NWConnection::Impl {
  struct PendingReceive {
    std::size_t maximumLength;
    ReceiveCompletion completion;
  };
  struct PendingSend {
    std::unique_ptr<std::string> content;  // heap-held: the write points into it
    SendCompletion completion;
  };

  explicit Impl(asio::io_context& context)
      : strand(asio::make_strand(context.get_executor())), socket(strand), resolver(strand) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  tcp::resolver resolver;
  StateUpdateHandler stateHandler;
  std::deque<PendingReceive> receives;  // the front one is being read when `reading`
  bool reading = false;
  bool endOfStream = false;  // the peer finished sending
  std::deque<PendingSend> sends;  // the front one is being written when `writing`
  bool writing = false;
  std::vector<char> readBuffer;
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

NWConnection::NWConnection(std::string host, std::uint16_t port)
    : identity_(nextIdentity.fetch_add(1, std::memory_order_relaxed)), host_(std::move(host)), port_(port) {}

NWConnection::~NWConnection() = default;

std::shared_ptr<NWConnection> NWConnection::make(std::string host, std::uint16_t port) {
  return std::shared_ptr<NWConnection>(new NWConnection(std::move(host), port));
}

void NWConnection::setStateUpdateHandler(StateUpdateHandler handler) {
  pendingStateHandler_ = std::move(handler);
}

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
      boost::system::error_code ignored;
      self->impl_->socket.set_option(tcp::no_delay(true), ignored);
      if (self->transition(State::ready)) self->notify(State::ready, std::nullopt);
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
          asio::async_connect(self->impl_->socket, results,
                              asio::bind_executor(self->impl_->strand, onConnected));
        }));
  });
}

void NWConnection::cancel() {
  if (!transition(State::cancelled)) return;
  if (!impl_) return;  // never started: nothing to close, nobody to tell
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    boost::system::error_code ignored;
    im.resolver.cancel();
    im.socket.close(ignored);  // pending operations complete with operation_aborted
    self->notify(State::cancelled, std::nullopt);
    // Requests not yet handed to the socket end here; the one in progress ends
    // through its own handler.
    while (im.receives.size() > (im.reading ? 1u : 0u)) {
      ReceiveCompletion completion = std::move(im.receives.back().completion);
      im.receives.pop_back();
      completion(std::nullopt, false, abortedError());
    }
    while (im.sends.size() > (im.writing ? 1u : 0u)) {
      SendCompletion completion = std::move(im.sends.back().completion);
      im.sends.pop_back();
      completion(abortedError());
    }
  });
}

void NWConnection::send(std::string content, bool /*isComplete*/, SendCompletion completion) {
  if (!impl_) {
    DispatchQueue::global().async([completion = std::move(completion)] { completion(notConnectedError()); });
    return;
  }
  asio::post(impl_->strand, [self = shared_from_this(), content = std::make_unique<std::string>(std::move(content)),
                             completion = std::move(completion)]() mutable {
    self->impl_->sends.push_back({std::move(content), std::move(completion)});
    if (!self->impl_->writing) self->writeNext();
  });
}

// On the strand.
void NWConnection::writeNext() {
  Impl& im = *impl_;
  while (!im.sends.empty()) {
    const State s = state();
    if (s == State::ready) break;
    SendCompletion completion = std::move(im.sends.front().completion);
    im.sends.pop_front();
    completion(s == State::cancelled ? abortedError() : notConnectedError());
  }
  if (im.sends.empty()) return;
  im.writing = true;
  const std::string& content = *im.sends.front().content;
  asio::async_write(im.socket, asio::buffer(content),
                    asio::bind_executor(im.strand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                               std::size_t) {
                      Impl& im = *self->impl_;
                      im.writing = false;
                      SendCompletion completion = std::move(im.sends.front().completion);
                      im.sends.pop_front();
                      if (ec && self->transition(State::failed)) self->notify(State::failed, toError(ec));
                      completion(toError(ec));
                      self->writeNext();
                    }));
}

void NWConnection::receive(std::size_t /*minimumIncompleteLength*/, std::size_t maximumLength,
                           ReceiveCompletion completion) {
  // A single read returns at least one byte, which meets any minimum of 1.
  if (!impl_) {
    DispatchQueue::global().async(
        [completion = std::move(completion)] { completion(std::nullopt, false, notConnectedError()); });
    return;
  }
  asio::post(impl_->strand, [self = shared_from_this(), maximumLength, completion = std::move(completion)]() mutable {
    self->impl_->receives.push_back({std::max<std::size_t>(1, maximumLength), std::move(completion)});
    if (!self->impl_->reading) self->readNext();
  });
}

// On the strand.
void NWConnection::readNext() {
  Impl& im = *impl_;
  while (!im.receives.empty()) {
    const State s = state();
    if (s == State::ready && !im.endOfStream) break;
    ReceiveCompletion completion = std::move(im.receives.front().completion);
    im.receives.pop_front();
    if (s == State::ready) completion(std::nullopt, true, std::nullopt);  // the peer already finished
    else completion(std::nullopt, false, s == State::cancelled ? abortedError() : notConnectedError());
  }
  if (im.receives.empty()) return;
  im.reading = true;
  im.readBuffer.resize(im.receives.front().maximumLength);
  im.socket.async_read_some(
      asio::buffer(im.readBuffer),
      asio::bind_executor(im.strand, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        Impl& im = *self->impl_;
        im.reading = false;
        ReceiveCompletion completion = std::move(im.receives.front().completion);
        im.receives.pop_front();
        if (n > 0) {
          completion(std::string(im.readBuffer.data(), n), false, std::nullopt);
        } else if (ec == asio::error::eof) {
          im.endOfStream = true;
          completion(std::nullopt, true, std::nullopt);
        } else {
          if (self->transition(State::failed)) self->notify(State::failed, toError(ec));
          completion(std::nullopt, false, toError(ec ? ec : asio::error::connection_reset));
        }
        self->readNext();
      }));
}

}  // namespace qf
