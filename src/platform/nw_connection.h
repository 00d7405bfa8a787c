#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/dispatch_semaphore.h"
#include "platform/nw_error.h"
#include "platform/nw_parameters.h"
#include "platform/socket_io.h"

namespace qf {

class DispatchQueue;

// A plain TCP client connection, in the manner of the platform's network
// connections:
//
//   setup --start--> preparing --connected--> ready --broken--> failed
//                         \--refused/unresolvable/untrusted peer--> waiting
//   any state --cancel()--> cancelled (final)
//
// The host's addresses are tried in the resolver's order until one connects.
// A peer on this machine whose owner is not among the parameters' trusted
// users counts as that address refusing: its socket is closed before anything
// is written to it, and the next address is tried. When every address failed,
// or the host cannot be resolved, the connection reports waiting and stays
// there; an empty host or port 0 are tried as given and never become ready.
// The waiting state's error says why (nw_error.h): the first refused peer's
// owner when one was refused, else the last address's connect error, or the
// resolver's.
// The end of the peer's stream does not change the state: a later receive
// reports it.
//
// Set the state handler and call start() before the connection is shared
// with other threads; after that, every member function is safe from any
// thread. Callbacks (state updates, send and receive completions) never run
// inside a call of this class. They run one at a time and in order, on a
// thread of the queue given to start() or on a thread that drives the
// connection while it waits (see DrivingThread), and callers may not assume which
// of the two: a DrivingThread's thread runs most of them while it waits, but not
// those the queue had begun to run when it came, nor any after it ends. A
// send's completion may be held until the connection's next event (bytes,
// end of stream, failure, a receive, cancel) and then runs ahead of that
// event's callbacks. Pending completions keep the connection alive; cancel() makes
// them complete (a pending receive with an error). Never send or receive
// after cancel(); state() may still be read. How the inside works, with
// which thread runs what: nw_connection_impl.h.
class NWConnection : public std::enable_shared_from_this<NWConnection> {
 public:
  enum class State { setup, waiting, preparing, ready, failed, cancelled };
  using Identity = std::uint64_t;
  using StateUpdateHandler = std::function<void(State state, std::optional<NWError> error)>;
  using SendCompletion = std::function<void(std::optional<NWError> error)>;
  // Content may be absent or empty; isComplete means the peer finished sending.
  using ReceiveCompletion =
      std::function<void(std::optional<std::string> content, bool isComplete, std::optional<NWError> error)>;

  static std::shared_ptr<NWConnection> make(std::string host, std::uint16_t port, NWParameters parameters = {});
  ~NWConnection();
  NWConnection(const NWConnection&) = delete;
  NWConnection& operator=(const NWConnection&) = delete;

  // Unique for the life of the process, never reused (unlike an address).
  Identity identity() const noexcept { return identity_; }
  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }

  // Install before start(); kept for the connection's whole life.
  void setStateUpdateHandler(StateUpdateHandler handler);
  // Begins connecting; returns at once. Call once.
  void start(DispatchQueue& queue);
  State state() const noexcept { return state_.load(std::memory_order_acquire); }
  // Closes the connection; harmless when repeated or after failure.
  void cancel();
  // Writes all of `content` in order. The write side stays open (isComplete
  // ends one message, not the stream). The completion runs once. Shared
  // content is kept, not copied, until it is written or the write fails, so a
  // caller that may send it again (or a large one) need not copy it.
  void send(std::shared_ptr<const std::string> content, bool isComplete, SendCompletion completion);
  void send(std::string content, bool isComplete, SendCompletion completion);
  // Asks for between minimumIncompleteLength (at least 1) and maximumLength
  // bytes. The completion runs once. Receives are answered in order.
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength, ReceiveCompletion completion);

  // The inside, defined in nw_connection_impl.h for this class's own files only.
  struct Impl;

  // Lets the thread that waits for this connection's completions drive the
  // connection itself while it waits (hand it to DispatchSemaphore::wait): it
  // reads and writes the socket and runs the completions, so no thread of the
  // queue has to take the event and then wake it. Made on the driving thread's
  // stack before the sends and receives it waits for; whatever is still
  // pending when it is destroyed goes back to the queue. One at a time per
  // connection: a second one, one made while the queue watches the socket for
  // a receive or a write, or one made before the connection is ready, stays
  // passive (runOnce() returns false) and the queue drives as usual. The
  // driving thread must hold no lock that the connection's callbacks take.
  class DrivingThread final : public WaitWork {
   public:
    explicit DrivingThread(NWConnection& connection);
    ~DrivingThread() override;
    DrivingThread(const DrivingThread&) = delete;
    DrivingThread& operator=(const DrivingThread&) = delete;

    bool runOnce(DispatchTime deadline) override;
    void interrupt() override;

   private:
    friend struct Impl;
    const std::shared_ptr<NWConnection> connection_;
    const NativeSocket wake_;       // this thread's wake (ThreadWake)
    const std::thread::id thread_;  // the driving thread
    bool active_ = false;           // this DrivingThread drives the connection
  };

 private:
  NWConnection(std::string host, std::uint16_t port, NWParameters parameters);
  // Moves to `to` unless the state is final; true when it moved.
  bool transition(State to);
  void notify(State state, std::optional<NWError> error);

  const Identity identity_;
  const std::string host_;
  const std::uint16_t port_;
  const NWParameters parameters_;
  std::atomic<State> state_{State::setup};
  StateUpdateHandler pendingStateHandler_;  // set before start(), then moved into impl_
  // Made by start(), before the connection is shared; nw_connection_impl.h
  // says how its contents are guarded.
  std::unique_ptr<Impl> impl_;
};

const char* toString(NWConnection::State state) noexcept;

}  // namespace qf
