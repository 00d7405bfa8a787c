#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/nw_connection.h"
#include "platform/nw_parameters.h"
#include "platform/thread_annotations.h"
#include "platform/uptime_clock.h"
#include "platform/value.h"
#include "relay/relay_limits.h"
#include "relay/reply_line.h"
#include "relay/send_report.h"

namespace qf {

// The process's one client of the companion server. It writes each request
// line on a TCP connection, reads one reply line back, and keeps a shared
// connection open between messages while it stays ready.
//
// A dead reply ("closed", "no-reply", "connect-failed", whoever made it)
// retires the connection used; the line then goes once more on a new
// connection, unless it is a poll. Three dead first replies in a row open a
// give-up period of 600 s in which nothing is kept between messages:
//
//   normal --3rd dead first reply--> giving up --owner's live reply--> normal
//                                      |  \--dead first reply: period extended
//                                      \--first non-nested call 600 s after--> normal
//
// A message that arrives while another is in progress (nested) gets a private
// connection and leaves the shared one alone. By default each private
// connection is retired after its message. A link made to keep spares
// (keepSpareConnections) keeps up to that many of them open instead, after a
// live reply, for the next nested message that is not a poll: a spare is
// reused only while it reads ready and is retired once it proves dead, like
// the shared one, and none is kept while giving up.
//
// send() is safe from any thread and blocks it: at most two connect waits of
// 3 s and two reply waits of 4 s. Never call it from a connection callback.
class QFRelayLink : public std::enable_shared_from_this<QFRelayLink> {
 public:
  // The process-wide link, made on first use (reading QF_EXT_HOST,
  // QF_EXT_PORT and QF_EXT_SERVER_USER then) and kept until the process ends.
  // In relay_link.cpp.
  static QFRelayLink& shared();

  // The shared link keeps up to `count` private connections open between
  // nested messages (its spares); 0, the default, retires each after its
  // message. For a caller that sends many messages at once (the host's
  // message window). Read when the shared link is made: call it before the
  // first message, since later calls change nothing. Safe from any thread.
  static void keepSpareConnections(std::size_t count);

  // Sends one request line (compact JSON object + LF) and returns the reply
  // dictionary, or a failure reply. Never throws. In send_coordinator.cpp.
  // When `report` is given, the events of this call are added to it, and its
  // failure is set to the reason of a failure reply made here (or cleared for
  // the server's reply); it is touched by this call's thread alone. The line
  // is shared with the connections it is written on, never copied: it may be
  // written twice, and a large one must not be held twice.
  Value send(std::shared_ptr<const std::string> line, SendReport* report = nullptr) EXCLUDES(lock);
  Value send(std::string line, SendReport* report = nullptr) EXCLUDES(lock) {
    return send(std::make_shared<const std::string>(std::move(line)), report);
  }

  QFRelayLink(const QFRelayLink&) = delete;
  QFRelayLink& operator=(const QFRelayLink&) = delete;

  class QFStopBox;  // stop_box.h: tells an exchange's reader the exchange is over

 private:
  friend class QFRelayLinkTestPeer;  // tests: private links with their own endpoint and clock
  class Reader;                      // reply_reader.h: the receiving half of one exchange
  struct Exchange;                   // exchange_state.h: what an exchange shares with its completions
  struct SendCall;                   // send_coordinator.cpp: one call's flags
  struct SendAttempt;                // send_coordinator.cpp: one connection of a call and its exchange

  // relay_link.cpp
  QFRelayLink(std::string host, std::uint16_t port, const UptimeClock& clock,
              std::size_t maxBufferBytes = kMaxReplyBuffer, NWParameters params = {}, std::size_t maxSpares = 0);
  // Drops `c` from `conn` and `bufs` and cancels it. Takes its own reference,
  // since callers pass `conn` itself, which this clears.
  void retire(std::shared_ptr<NWConnection> c) REQUIRES(lock);
  // The first half of retire(), for a caller that cancels `c` later, outside
  // the lock.
  void forget(std::shared_ptr<NWConnection> c) REQUIRES(lock);
  // For the reader: a retired (cancelled) connection keeps no buffer.
  bool keepsBufferFor(const NWConnection& c) const REQUIRES(lock);

  // make_conn.cpp: a new connection, ready or already cancelled, after at
  // most kConnectWaitSeconds. Under `lock`, so that connect waits never overlap.
  // With a report, why a connection is not ready goes into its latestConnect.
  std::shared_ptr<NWConnection> makeConn(SendReport* report = nullptr) REQUIRES(lock);

  // exchange.cpp: writes the line and waits at most kReplyWaitSeconds for the
  // reply. Never under `lock`, which the reply reader takes. A failure reply
  // it makes goes into `report`, when given, as an event and its failure.
  Value exchange(const std::shared_ptr<NWConnection>& c, const std::shared_ptr<const std::string>& line,
                 SendReport* report = nullptr) EXCLUDES(lock);

  // send_coordinator.cpp: the steps of send().
  static bool isDead(const Value& reply);
  static bool isPoll(const std::string& line);
  // Sets the call's flags and chooses its first connection.
  SendAttempt enter(SendCall& call) EXCLUDES(lock);
  // Ends a give-up period that has run its course; true when it did.
  bool endGiveUpIfDue() REQUIRES(lock);
  // Makes `c` the shared connection when `call` may keep it.
  bool keepIfAllowed(const SendCall& call, const std::shared_ptr<NWConnection>& c) REQUIRES(lock);
  // Applies an attempt's reply to the link; true when the reply is dead.
  bool judge(const SendCall& call, const SendAttempt& attempt, const Value& reply) EXCLUDES(lock);
  // A new connection for the call's one retry.
  SendAttempt connectRetry(const SendCall& call) EXCLUDES(lock);
  // Clears inFlight if this call set it.
  void leave(const SendCall& call) EXCLUDES(lock);

  // The spares. A nested call's connection: the latest spare that still
  // reads ready (those that do not are retired on the way), or nothing.
  std::shared_ptr<NWConnection> takeSpare() REQUIRES(lock);
  // Keeps `c` as a spare when spares are kept, there is room, no give-up
  // period is running and `c` reads ready.
  bool keepSpare(const std::shared_ptr<NWConnection>& c) REQUIRES(lock);
  void retireSpares() REQUIRES(lock);

  Mutex lock;                                           // guards every variable field below
  std::shared_ptr<NWConnection> conn GUARDED_BY(lock);  // the shared connection, or none
  std::unordered_map<NWConnection::Identity, ConnectionBuffer> bufs GUARDED_BY(lock);  // unread bytes per connection
  bool inFlight GUARDED_BY(lock) = false;                                              // a non-nested send is running
  std::int64_t remakes GUARDED_BY(lock) = 0;    // dead first replies since the last live one
  bool giveUp GUARDED_BY(lock) = false;         // the give-up period is open
  std::uint64_t giveUpAt GUARDED_BY(lock) = 0;  // uptime ns the give-up period was last set; 0 = never
  // Private connections kept for the next nested call, the latest last; at
  // most maxSpares, and none while giveUp.
  std::vector<std::shared_ptr<NWConnection>> spares GUARDED_BY(lock);
  const std::uint64_t probeAfterNs = kGiveUpPeriodNs;  // the give-up period's length
  const std::string host;
  const std::uint16_t port;
  const UptimeClock& clock;          // must outlive the link's sends
  const std::size_t maxBufferBytes;  // per connection, before it counts as broken
  const NWParameters params;         // every connection's: whose server may be at the other end
  const std::size_t maxSpares;       // 0: every private connection is retired after its call
};

}  // namespace qf
