#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "support/companion_scripts.h"
#include "support/tcp_peer.h"

namespace qf::testing {

// A scripted companion server on 127.0.0.1 with an ephemeral port, for tests
// of the relay link. It accepts any number of connections, each served on a
// thread of its own, and records each connection and the lines received on
// it.
//
// Each accepted connection takes the next script from a queue (pushScript);
// once the queue is empty, connections get the default script. A script is
// fixed for the life of its connection.
//
// stop() closes the listener and every open connection (a response blocked
// in a write or a pause ends at once) and joins all threads;
// restart() listens again on the same port. Records survive both, and
// connection indices keep counting across them. The destructor stops.
//
// All member functions are safe from any thread except the destructor, stop()
// and restart(), which must not run concurrently with each other.
class FakeCompanion {
 public:
  explicit FakeCompanion(Script defaultScript = echo());
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  std::uint16_t port() const { return reservation_.port(); }

  // The script of the next connection that has none yet.
  void pushScript(Script script);
  void setDefaultScript(Script script);

  void stop();
  void restart();

  // Records, by connection index in order of acceptance.
  std::size_t connectionCount();
  std::vector<std::string> lines(std::size_t connection);
  // How many bytes the client sent, line ends and unfinished lines included.
  std::size_t bytesReceived(std::size_t connection);
  // Every line on every connection, in the order of arrival.
  std::vector<std::string> allLines();
  // The client closed (FIN or RST) its side of the connection: seen by a read
  // or by a write that failed while the server was not stopping.
  bool closedByClient(std::size_t connection);

  // Bounded waits for what the client does; true when it happened in time.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForLines(std::size_t connection, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForClientClose(std::size_t connection, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Record {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    bool closedByClient = false;
  };

  // Listens on the reserved port.
  void listen();
  void acceptLoop();
  void serve(Socket socket, std::size_t index, Script script);
  void serveLines(Socket& socket, std::size_t index, const Script& script);
  // Runs one response; false when the connection is over.
  bool perform(Socket& socket, std::size_t index, const Response& response);
  void noteClientClose(std::size_t index);
  // Forgets the socket's descriptor, then closes it (with RST if `reset`).
  void closeConnection(Socket& socket, bool reset);
  // Waits up to `duration` unless the server stops first; false when stopping.
  bool pauseFor(std::chrono::milliseconds duration);
  bool stopping();

  PortReservation reservation_;       // keeps the port ours across stop() and restart()
  std::optional<Listener> listener_;  // none while stopped
  TestWake wake_;                     // readable while the server is stopping
  std::thread acceptor_;

  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Script> queue_ GUARDED_BY(mutex_);
  Script defaultScript_ GUARDED_BY(mutex_);
  std::vector<Record> records_ GUARDED_BY(mutex_);
  std::vector<std::string> allLines_ GUARDED_BY(mutex_);
  std::vector<std::thread> servers_ GUARDED_BY(mutex_);
  std::set<SocketHandle> open_ GUARDED_BY(mutex_);  // sockets of open connections
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace qf::testing
