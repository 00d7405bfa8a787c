#include <string_view>

#include "relay/failure_reply.h"
#include "relay/relay_limits.h"
#include "relay/relay_link.h"

namespace qf {

namespace {

constexpr std::string_view kPollMark = R"("t":"poll")";

bool isReady(const std::shared_ptr<NWConnection>& c) { return c->state() == NWConnection::State::ready; }

}  // namespace

bool QFRelayLink::isDead(const Value& reply) {
  const std::optional<Value> reason = reply.find("reason");
  const std::string_view r = reason ? reason->asString().value_or("") : "";
  return r == kClosed || r == kNoReply || r == kConnectFailed;
}

bool QFRelayLink::isPoll(const std::string& line) { return line.find(kPollMark) != std::string::npos; }

void QFRelayLink::runWindowTest() {
  const std::uint64_t now = clock.nowNs();
  // Unsigned difference: a giveUpAt later than now also ends the window.
  if (giveUpAt == 0 || now - giveUpAt >= probeAfterNs) {
    giveUp = false;
    remakes = 0;
    giveUpAt = now;
  }
}

Value QFRelayLink::send(const std::string& line) {
  bool nested = false;  // another non-nested call was running when this one entered
  bool owner = false;   // not nested and no window open: may keep its connection shared
  bool stored = false;  // the connection of the current exchange is the one this call left in conn
  std::shared_ptr<NWConnection> c1;

  // Choose the connection. The connect wait happens under the lock, so
  // connection attempts never overlap.
  {
    std::lock_guard<std::mutex> guard(lock);
    nested = inFlight;
    if (!nested && giveUp) runWindowTest();
    inFlight = true;
    if (nested) {
      c1 = makeConn();
    } else if (giveUp) {
      if (conn) retire(conn);
      c1 = makeConn();
    } else {
      owner = true;
      if (conn && isReady(conn)) {
        c1 = conn;
      } else {
        if (conn) retire(conn);
        c1 = makeConn();
      }
      if (isReady(c1)) {
        conn = c1;
        stored = true;
      }
    }
  }

  auto finishCall = [&](Value reply) {
    if (!nested) {
      std::lock_guard<std::mutex> guard(lock);
      inFlight = false;
    }
    return reply;
  };

  Value reply = exchange(c1, line);
  bool dead = isDead(reply);

  // Judge the first reply.
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!dead) {
      remakes = 0;
      if (owner) giveUp = false;
      guard.unlock();
      if (!stored) {
        {
          std::lock_guard<std::mutex> again(lock);
          bufs.erase(c1->identity());
        }
        c1->cancel();
      }
      return finishCall(std::move(reply));
    }
    retire(c1);
    remakes += 1;
    if (remakes >= kDeadRepliesToGiveUp) {
      giveUp = true;
      giveUpAt = clock.nowNs();
    }
  }
  if (isPoll(line)) return finishCall(std::move(reply));  // polls are never retried

  // One retry on a new connection; the first reply is discarded.
  std::shared_ptr<NWConnection> c2;
  {
    std::lock_guard<std::mutex> guard(lock);
    c2 = makeConn();
    stored = owner && !giveUp && isReady(c2);  // giveUp may have just been set above
    if (stored) conn = c2;
  }
  reply = exchange(c2, line);
  dead = isDead(reply);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (dead) {
      retire(c2);  // remakes and the window stay as the first reply left them
    } else {
      remakes = 0;
      if (owner) giveUp = false;
      if (!stored) {
        bufs.erase(c2->identity());
        c2->cancel();
      }
    }
  }
  return finishCall(std::move(reply));
}

}  // namespace qf
