#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_peer.h"

namespace qf::testing {

// A latch that a scripted response can wait on, so that a test decides the
// moment a reply goes out (for example, to hold one request in flight while
// another runs). Safe from any thread.
class Gate {
 public:
  void open();
  bool isOpen();
  // Waits until open, until `giveUp` returns true (asked every few ms), or
  // until `timeout`. True when the gate opened.
  bool wait(const std::function<bool()>& giveUp, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
};

// What the server does in answer to one received line: a sequence of steps
// run in order on the connection's thread. An empty response does nothing (the
// server goes on reading, so a script that always answers with one never replies).
//
//   Response().write("{\"a\":1}\n").pause(20ms).write("more").close()
//
// Every step after close() or reset() is ignored: the connection is over.
class Response {
 public:
  struct Step {
    enum class Kind { write, pause, waitFor, close, reset };
    Kind kind;
    std::string bytes;                       // write
    std::chrono::milliseconds duration{0};   // pause
    std::shared_ptr<Gate> gate;              // waitFor
  };

  // One send() of exactly these bytes (one TCP write; a small write on
  // loopback normally reaches the client in one piece).
  Response& write(std::string bytes);
  Response& pause(std::chrono::milliseconds duration);
  // Waits for `gate` to open (at most 30 s, or until the server stops).
  Response& waitFor(std::shared_ptr<Gate> gate);
  // Closes the connection with FIN, after the writes before it.
  Response& close();
  // Closes the connection with RST: unread and unsent bytes are dropped.
  Response& reset();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// How one connection is served: called with each complete line the client
// sent (without its LF; a CR before it stays) and the line's 0-based index on
// that connection. Runs on the connection's own thread, so a script that keeps
// state of its own must guard it.
using Script = std::function<Response(const std::string& line, std::size_t index)>;

// Ready-made scripts.
Script echo();                                   // each line back, with LF
Script replyWith(std::string line);              // `line` + LF to every request
Script replyThenClose(std::string line);         // `line` + LF, then FIN
Script replyThenReset(std::string line);         // `line` + LF, then RST
Script closeWithoutReply();                      // FIN at the first line
Script resetWithoutReply();                      // RST at the first line
Script neverReply();                             // reads on, answers nothing
Script replyWithCrLf(std::string line);          // `line` + CR LF
// For request i: {"n":i,"part":1} and {"n":i,"part":2}, both in one write.
Script twoLinesPerRequest();
// `first` + LF + `second` + LF in one write.
Script twoLinesInOneWrite(std::string first, std::string second);
// `line` + LF cut into pieces of the given sizes (the last piece takes what
// is left), one write each, with `gap` between writes.
Script splitReply(std::string line, std::vector<std::size_t> sizes, std::chrono::milliseconds gap);
// A good line followed by bytes that are not UTF-8, all in one write: since
// lines are only cut from valid UTF-8, a client finds no line in it at all.
Script invalidUtf8Reply();

// A scripted companion server on 127.0.0.1 with an ephemeral port, for tests
// of the relay link. It accepts any number of connections, each served on a
// thread of its own, and records each connection and everything received on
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
  std::string bytes(std::size_t connection);  // everything received, raw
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
    std::string bytes;
    std::vector<std::string> lines;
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

  PortReservation reservation_;  // keeps the port ours across stop() and restart()
  std::optional<Listener> listener_;  // none while stopped
  int wakeFd_ = -1;  // an eventfd, readable while the server is stopping
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Script> queue_;       // guarded by mutex_
  Script defaultScript_;           // guarded by mutex_
  std::vector<Record> records_;    // guarded by mutex_
  std::vector<std::string> allLines_;  // guarded by mutex_
  std::vector<std::thread> servers_;   // guarded by mutex_
  std::set<int> open_;                 // guarded by mutex_: descriptors of open connections
  bool stopping_ = false;              // guarded by mutex_
};

}  // namespace qf::testing
