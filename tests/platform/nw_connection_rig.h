#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch_queue.h"
#include "platform/nw_connection.h"
#include "support/completion_probe.h"
#include "support/tcp_peer.h"

// What the connection tests share: a state log, completion probes, and a
// listener with the connection under test.
namespace qf::testing {

using namespace std::chrono_literals;

// Records every state update, and the thread it came on. The handler shares
// the record, since a connection may report after the test is done with it.
// It also tells when every connection it was given to has been destroyed:
// by then each callback such a connection would ever make has run.
class StateLog {
 public:
  NWConnection::StateUpdateHandler handler() {
    {
      std::lock_guard<std::mutex> g(record_->mutex);
      ++record_->handlers;
    }
    return [r = record_, mark = std::make_shared<ReleaseMark>(record_)](NWConnection::State s,
                                                                        std::optional<NWError> error) {
      std::lock_guard<std::mutex> g(r->mutex);
      r->states.push_back(s);
      r->errors.push_back(error ? std::optional<std::error_code>(error->code) : std::nullopt);
      r->whole.push_back(error);
      r->threads.push_back(std::this_thread::get_id());
      r->cv.notify_all();
    };
  }
  bool waitFor(NWConnection::State s, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(record_->mutex);
    return record_->cv.wait_for(g, timeout, [&] {
      return std::find(record_->states.begin(), record_->states.end(), s) != record_->states.end();
    });
  }
  // True once every handler made here has been destroyed with its connection.
  bool waitReleased(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> g(record_->mutex);
    return record_->cv.wait_for(g, timeout, [&] { return record_->released == record_->handlers; });
  }
  std::vector<NWConnection::State> states() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->states;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->threads;
  }
  // The error each state came with, in the same order.
  std::vector<std::optional<std::error_code>> errors() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->errors;
  }
  // The same, with the cause and the listener's owner.
  std::vector<std::optional<NWError>> wholeErrors() {
    std::lock_guard<std::mutex> g(record_->mutex);
    return record_->whole;
  }

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<NWConnection::State> states;
    std::vector<std::optional<std::error_code>> errors;
    std::vector<std::optional<NWError>> whole;
    std::vector<std::thread::id> threads;
    int handlers = 0;
    int released = 0;
  };
  // Owned by one handler only: destroyed with the connection that holds it.
  struct ReleaseMark {
    explicit ReleaseMark(std::shared_ptr<Record> r) : record(std::move(r)) {}
    ~ReleaseMark() {
      std::lock_guard<std::mutex> g(record->mutex);
      ++record->released;
      record->cv.notify_all();
    }
    std::shared_ptr<Record> record;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

using SendProbe = CompletionProbe<std::optional<NWError>>;
using ReceiveProbe = CompletionProbe<std::optional<std::string>, bool, std::optional<NWError>>;

// A receive's completion, as its probe recorded it.
struct Received {
  std::optional<std::string> content;
  bool isComplete = false;
  std::optional<NWError> error;
};

inline Received received(const ReceiveProbe& probe) {
  auto [content, isComplete, error] = probe.arguments();
  return {std::move(content), isComplete, std::move(error)};
}

inline bool sendFailed(const SendProbe& probe) { return std::get<0>(probe.arguments()).has_value(); }

inline ReceiveProbe receiveOnce(NWConnection& c, std::size_t maximumLength = 65536, std::function<void()> then = {}) {
  ReceiveProbe probe;
  c.receive(1, maximumLength, probe.completion(std::move(then)));
  return probe;
}

inline SendProbe sendOnce(NWConnection& c, std::string bytes, std::function<void()> then = {}) {
  SendProbe probe;
  c.send(std::move(bytes), true, probe.completion(std::move(then)));
  return probe;
}

inline std::shared_ptr<NWConnection> startConnection(const std::string& host, std::uint16_t port, StateLog& log,
                                                     NWParameters parameters = {}) {
  auto c = NWConnection::make(host, port, std::move(parameters));
  c->setStateUpdateHandler(log.handler());
  c->start(DispatchQueue::global());
  return c;
}

// A listener on 127.0.0.1 and the connection under test, `c`, with its state
// log. At the end the connection is cancelled and let go, and must then be
// released once its pending work has run: nothing may keep it alive.
class NWConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!c) return;
    c->cancel();
    c.reset();
    EXPECT_TRUE(log.waitReleased()) << "a cancelled connection stayed alive";
  }
  void start(NWParameters parameters = {}) {
    c = startConnection("127.0.0.1", listener.port(), log, std::move(parameters));
  }

  Listener listener;
  StateLog log;
  std::shared_ptr<NWConnection> c;
};

// The connection started, ready, and accepted as `peer`.
class NWConnectionReadyTest : public NWConnectionTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(log.waitFor(NWConnection::State::ready));
    auto accepted = listener.accept(5s);
    ASSERT_TRUE(accepted);
    peer = std::move(*accepted);
  }

  Socket peer;
};

}  // namespace qf::testing
