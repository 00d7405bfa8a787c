#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/value.h"
#include "relay/relay_link.h"
#include "support/fake_companion.h"
#include "support/fake_uptime_clock.h"
#include "support/relay_link_test_peer.h"
#include "support/value_print.h"

namespace qf::testing {

using namespace std::chrono_literals;

// A private link on its own fake companion and fake clock, keeping up to
// `spares` private connections between nested messages. Members are
// destroyed link first, clock last.
struct LinkRig {
  explicit LinkRig(Script defaultScript = echo(), std::size_t spares = 0)
      : server(std::move(defaultScript)),
        link(QFRelayLinkTestPeer::make("127.0.0.1", server.port(), clock, kMaxReplyBuffer, {}, spares)) {}

  Value send(const std::string& line) { return QFRelayLinkTestPeer::send(*link, line); }
  // On a thread of its own; the future's destructor waits for it, and a send
  // always ends (within about 14 s).
  std::future<Value> sendAsync(std::string line) {
    return std::async(std::launch::async,
                      [l = link, line = std::move(line)] { return QFRelayLinkTestPeer::send(*l, line); });
  }
  QFRelayLinkTestPeer::Snapshot state() { return QFRelayLinkTestPeer::snapshot(*link); }

  FakeUptimeClock clock;
  FakeCompanion server;
  std::shared_ptr<QFRelayLink> link;
};

// Polls `condition` until it holds, for at most `timeout`; for states that
// only the link's fields show.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The failure replies the link makes.
inline Value failure(std::string_view reason) {
  return Value::dictionary({{"ok", Value::boolean(false)}, {"reason", Value::string(reason)}});
}

// A reply a server makes that reads as a dead connection.
inline constexpr const char* kServerSaysClosed = R"({"ok":false,"reason":"closed","by":"server"})";

// A response that holds its line until `gate` opens, then echoes it.
inline Script gatedEcho(std::shared_ptr<Gate> gate) {
  return [gate](const std::string& line, std::size_t) { return Response().waitFor(gate).write(line + "\n"); };
}

// A response that holds until `gate` opens, then writes `reply` and LF.
inline Script gatedReply(std::shared_ptr<Gate> gate, std::string reply) {
  return [gate, reply](const std::string&, std::size_t) { return Response().waitFor(gate).write(reply + "\n"); };
}

}  // namespace qf::testing
