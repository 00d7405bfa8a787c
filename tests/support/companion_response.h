#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace qf::testing {

// A latch that a scripted response can wait on, so that a test decides the
// moment a reply goes out (for example, to hold one request in flight while
// another runs). Safe from any thread.
class Gate {
 public:
  void open() EXCLUDES(mutex_);
  // Waits until open, until `giveUp` returns true (asked every few ms), or
  // until `timeout`. True when the gate opened.
  bool wait(const std::function<bool()>& giveUp, std::chrono::milliseconds timeout) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mutex_) = false;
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
    enum class Kind { write, pause, waitFor, open, close, reset };
    Kind kind;
    std::string bytes;                      // write
    std::chrono::milliseconds duration{0};  // pause
    std::shared_ptr<Gate> gate;             // waitFor, open
  };

  // One send() of exactly these bytes (one TCP write; a small write on
  // loopback normally reaches the client in one piece).
  Response& write(std::string bytes);
  Response& pause(std::chrono::milliseconds duration);
  // Waits for `gate` to open (at most 30 s, or until the server stops).
  Response& waitFor(std::shared_ptr<Gate> gate);
  // Opens `gate`, which tells a test that the steps before it are done.
  Response& open(std::shared_ptr<Gate> gate);
  // Closes the connection with FIN, after the writes before it.
  Response& close();
  // Closes the connection with RST: unread and unsent bytes are dropped.
  Response& reset();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

}  // namespace qf::testing
