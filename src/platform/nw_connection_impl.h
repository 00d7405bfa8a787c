#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "platform/mutex.h"
#include "platform/nw_connection.h"
#include "platform/nw_delivery.h"
#include "platform/socket_io.h"
#include "platform/thread_annotations.h"

namespace qf {

// The inside of an NWConnection: who drives its socket, and which thread runs
// what. Three files share it: nw_connection.cpp (the public calls and the
// connect path), nw_connection_io.cpp (reads, writes, the queue's watches, who
// drives next, running the callbacks) and nw_connection_driving_thread.cpp (the
// driving thread's service).
//
// Who drives the socket
//
// Once connected, the socket is a plain non-blocking descriptor that one party
// at a time watches for readiness: the queue, through its reactor (which then
// holds the descriptor in `socket`), or a driving thread, a thread blocked in
// DispatchSemaphore::wait with a DrivingThread, which polls it. `driver` says
// who; every change goes through drive(), which holds it to this diagram:
//
//                 connected,
//                 peer admitted           a DrivingThread is made
//   connecting ------------------> idle ----------------------------+
//       |                           | ^                             |
//       |   a receive wants bytes,  | |  the DrivingThread ends     v
//       |   or a write waits, and   | +----------------------- drivingThread
//       |   no DrivingThread        v                           ^      |
//       |   drives it             queue ------------------------+      | cancel()
//       |                           |    a DrivingThread is made,      v
//       |                           |    the queue watching          closing
//       |                           |    for nothing                   |
//       |   close(), after cancel() |                                  | the DrivingThread ends
//       +---------------------->  closed  <----------------------------+
//             (from idle too)
//
// The queue keeps the descriptor registered once it has watched it, until a
// DrivingThread takes it out again: registering costs system calls, and most
// connections are driven by one of the two only.
//
// Who reads the socket now, and which thread runs the callbacks
//
//   driver         reads, and writes what a send left     runs the callbacks
//   -------------  -------------------------------------  -------------------
//   connecting     nobody: the strand connects            the strand
//   idle           nobody                                 the strand (posted)
//   queue          the strand, when a watch ends          the strand
//   drivingThread  the driving thread, when poll() says   the driving thread
//   closing        nobody: the driving thread let go      the driving thread
//   closed         nobody                                 the strand
//
// Whoever drives, a send writes at once on the caller's thread while the
// connection is ready and no earlier write is pending. Callbacks run one
// thread at a time: a run the strand had begun, or had been posted, when a
// DrivingThread came goes on there, and the driving thread stands aside (polls
// only its wake descriptor) until it ends. So callers may not assume which
// thread runs a callback.
//
// Which thread runs what
//
//   start(), send(), receive(), cancel()    the caller's thread. They only
//                                           record work and write at once;
//                                           they never run a callback
//   resolving, connecting, refusePeer()     the strand (the peer look-up
//                                           without `mutex`)
//   report()                                the strand
//   close(), after cancel()                 the strand; when a driving thread
//                                           drives the socket, the end of its
//                                           DrivingThread closes it instead
//   the end of a queue watch (readable,     the strand
//   writable): readWatchEnded(),
//   writeWatchEnded()
//   DrivingThread: made, runOnce(), ended   the driving thread
//   DrivingThread::interrupt(), state()     any thread
//   next()                                  any of these, under `mutex`, after
//                                           every event
//   runCallbacks(): state updates, send     the thread next() chose, as above
//   and receive completions, in order
//
// Rules that hold throughout
//
// - Every read and write of the descriptor is made under `mutex`, by
//   whichever thread: a send writes at once from the caller's thread, which
//   costs no thread hop; only what the socket does not take then is left to
//   the driver.
// - Nothing is read ahead: a read is made only while a receive wants bytes,
//   so bytes a server sends between exchanges stay in the socket.
// - Callbacks are added to `callbacks` in order and run by one thread at a
//   time (`running`); the calls of this class only add to it.
// - The descriptor is closed only by close() or the DrivingThread's end, so
//   never under a thread that polls it.
struct NWConnection::Impl {
  using tcp = boost::asio::ip::tcp;

  // Who drives the socket: see the diagram above.
  enum class Driver : unsigned char { connecting, idle, queue, drivingThread, closing, closed };

  // What the socket is watched for: readable while a receive wants bytes,
  // writable while writes wait.
  struct Watch {
    bool read = false;
    bool write = false;
    friend bool operator==(const Watch&, const Watch&) = default;
  };

  // The thread that calls next(): on the strand or a driving thread, the
  // callbacks may run there and then; inside a call (or the DrivingThread's
  // end), never.
  enum class Thread : unsigned char { caller, strand, driving };

  struct PendingWrite {
    std::shared_ptr<const std::string> content;
    std::size_t written = 0;  // content[written, end) is left to write
    SendCompletion completion;
  };

  // The addresses of the host, in the resolver's order.
  using Endpoints = std::vector<tcp::endpoint>;

  // The most one read takes from the socket.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  Impl(NWConnection& owner, boost::asio::io_context& context);
  // A connection let go of without cancel() still closes its descriptor.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // nw_connection.cpp: connecting, on the strand.

  // Reports a state, in order with every other callback.
  void report(State state, std::optional<NWError> error) EXCLUDES(mutex);
  // Connects to the first of endpoints[next...] that answers with a peer the
  // parameters admit: a refused peer is that address failing, as a refused
  // connect is, and the next one is tried. Ready, or waiting with the first
  // refused peer's error (else the last connect error) once none is left.
  void connectFrom(std::shared_ptr<const Endpoints> endpoints, std::size_t next, std::optional<NWError> refused);
  // Judges the connected socket's peer before the connection is ready, so a
  // refused one has never carried a byte; its socket is closed at once. The
  // look-up runs without `mutex`: it may take a while, and cancel(), which a
  // connect wait calls when it runs out, must not be held up by it.
  std::optional<NWError> refusePeer() EXCLUDES(mutex);

  // nw_connection_io.cpp.

  // The one place that decides what follows an event (a call, a read or a
  // write, a watch's end, a DrivingThread made or ended, a run of callbacks): who
  // watches the socket for what the connection needs now, and who runs the
  // callbacks not yet run. True: `here` runs them, with
  // runCallbacks() once it has let go of `mutex`.
  bool next(Thread here) REQUIRES(mutex);
  // Moves `driver` to `to`, which the diagram must allow; anything else is a
  // fault of this class and stops the process.
  void drive(Driver to) REQUIRES(mutex);
  // What the driver should watch the socket for now.
  Watch wanted() const REQUIRES(mutex);
  // Runs the callbacks, in order, until none is left; returns at once when
  // another thread is running them, since it runs these too before it stops.
  void runCallbacks() EXCLUDES(mutex);

  // The collected completions of `delivery` join `callbacks`, with the
  // failure reported ahead of the receive that meets a read error.
  void collect() REQUIRES(mutex);
  // One read, without blocking: bytes, the end of the stream, a failure, or
  // nothing yet.
  void readAvailable() REQUIRES(mutex);
  // Writes the pending writes, as far as the socket takes them now. A write
  // done has its completion run with the next event; the rest stays pending.
  boost::system::error_code writeQueued() REQUIRES(mutex);
  // A write failed: the completions of earlier writes first, then the
  // failure, then every write still pending.
  void failWrites(const boost::system::error_code& ec) REQUIRES(mutex);

  // The queue watches the descriptor for `want`, registering it with the
  // reactor first when idle.
  void watchFromQueue(Watch want) REQUIRES(mutex);
  // On the strand, when a queue watch ends.
  void readWatchEnded(const boost::system::error_code& ec) EXCLUDES(mutex);
  void writeWatchEnded(const boost::system::error_code& ec) EXCLUDES(mutex);

  // On the strand, after cancel(): closes the socket, unless a driving thread
  // drives it (then the DrivingThread's end does).
  void close() EXCLUDES(mutex);
  // Closes the descriptor (or stops the connect under way), and queues the
  // cancelled report with the completions the cancel ends.
  void closeSocket() REQUIRES(mutex);

  // nw_connection_driving_thread.cpp.

  // A DrivingThread made on this thread drives the socket when nobody else does.
  bool driveFromThread(DrivingThread& thread) REQUIRES(mutex);

  static std::optional<NWError> toError(const boost::system::error_code& ec);
  static NWError abortedError();
  static NWError notConnectedError();

  NWConnection& connection;  // the owner, which holds this for its whole life
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  tcp::socket socket;               // connects; then holds the descriptor while the queue drives it
  tcp::resolver resolver;           // strand only
  StateUpdateHandler stateHandler;  // run only by runCallbacks()

  Mutex mutex;  // guards the fields below, and every operation on `socket`
  Driver driver GUARDED_BY(mutex) = Driver::connecting;
  NativeSocket fd GUARDED_BY(mutex) = kNoSocket;             // the connected socket, from idle until closed
  tcp protocol GUARDED_BY(mutex) = tcp::v4();                // fd's protocol
  Watch queueWatches GUARDED_BY(mutex);                      // registered with the reactor; each ends on the strand
  DrivingThread* drivingThread GUARDED_BY(mutex) = nullptr;  // the one driving, in Driver::drivingThread and closing
  Watch drivingWatches GUARDED_BY(mutex);                    // what its thread polls for now
  std::vector<char> scratch GUARDED_BY(mutex) = std::vector<char>(kReadChunk);  // read target
  NWDelivery delivery GUARDED_BY(mutex);
  std::deque<PendingWrite> writes GUARDED_BY(mutex);  // pending: not yet wholly taken by the socket
  NWDelivery::Calls callbacks GUARDED_BY(mutex);      // not yet run, in order
  bool running GUARDED_BY(mutex) = false;             // a thread is in runCallbacks()
};

}  // namespace qf
