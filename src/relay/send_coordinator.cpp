#include "relay/relay_link.h"

#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "relay/failure_reply.h"
#include "relay/relay_limits.h"

namespace qf {

// One call's flags, fixed when it enters.
struct QFRelayLink::SendCall {
  bool nested = false;           // another non-nested call was running when this one entered
  bool owner = false;            // not nested and no give-up period running: may keep its connection shared
  bool poll = false;             // the line is a poll: never retried
  SendReport* report = nullptr;  // this call's own, when its caller asked for one

  void note(LinkEvent event) const {
    if (report != nullptr) report->add(event);
  }
};

// One connection a call sends its line on.
struct QFRelayLink::SendAttempt {
  bool retry = false;  // false for the call's first attempt
  std::shared_ptr<NWConnection> connection;
  bool stored = false;  // `connection` is the one this call left in conn
  bool spare = false;   // `connection` was one of the spares
};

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

Value QFRelayLink::send(std::shared_ptr<const std::string> line, SendReport* report) {
  SendCall call;
  call.report = report;
  call.poll = isPoll(*line);
  const SendAttempt first = enter(call);
  Value reply = exchange(first.connection, line, report);
  // A dead reply is sent once more on a new connection, unless it answers a
  // poll; the first reply is then discarded.
  if (judge(call, first, reply) && !call.poll) {
    call.note(LinkEvent::retried);
    const SendAttempt retry = connectRetry(call);
    reply = exchange(retry.connection, line, report);
    judge(call, retry, reply);
  }
  leave(call);
  return reply;
}

// The connect wait happens under the lock, so connection attempts never
// overlap.
QFRelayLink::SendAttempt QFRelayLink::enter(SendCall& call) {
  SendAttempt first;
  MutexLock guard(lock);
  call.nested = inFlight;
  if (!call.nested && giveUp && endGiveUpIfDue()) call.note(LinkEvent::giveUpClosed);
  inFlight = true;
  call.owner = !call.nested && !giveUp;
  if (call.owner && conn && isReady(conn)) {
    first.connection = conn;
    call.note(LinkEvent::reused);
  } else {
    // A non-nested call that cannot reuse the shared connection retires it; a
    // nested one leaves it to the call that is running, and takes a spare
    // when there is one. Not a poll: a spare has been idle, the companion may
    // have closed it meanwhile, and a poll would not be sent again.
    if (!call.nested && conn) retire(conn);
    if (call.nested && !call.poll) first.connection = takeSpare();
    if (first.connection) {
      first.spare = true;
      call.note(LinkEvent::reused);
    } else {
      first.connection = makeConn(call.report);
      if (isReady(first.connection)) call.note(LinkEvent::connected);
    }
  }
  first.stored = keepIfAllowed(call, first.connection);
  return first;
}

bool QFRelayLink::endGiveUpIfDue() {
  const std::uint64_t now = clock.nowNs();
  // Unsigned difference: a giveUpAt later than now also ends the give-up period.
  if (giveUpAt == 0 || now - giveUpAt >= probeAfterNs) {
    giveUp = false;
    remakes = 0;
    giveUpAt = now;
    return true;
  }
  return false;
}

// Only an owner keeps a connection, only while it is not giving up, and only a
// ready one; any other connection serves its call alone.
bool QFRelayLink::keepIfAllowed(const SendCall& call, const std::shared_ptr<NWConnection>& c) {
  if (!call.owner || giveUp || !isReady(c)) return false;
  conn = c;
  return true;
}

// What a reply does to the link, by the same rules for both attempts, and
// whether it is dead. The attempts differ in two places, marked below.
bool QFRelayLink::judge(const SendCall& call, const SendAttempt& attempt, const Value& reply) {
  const bool dead = isDead(reply);
  const std::shared_ptr<NWConnection>& c = attempt.connection;
  UniqueMutexLock guard(lock);
  if (dead) {
    retire(c);  // whatever the reason, shared or private
    // The other spares have been idle as long: after a companion's restart
    // they are all dead, and each would cost a message a dead first reply.
    if (attempt.spare) retireSpares();
    // Only a dead first reply counts: a dead retry leaves remakes and the
    // give-up period as the first reply left them.
    if (!attempt.retry) {
      remakes += 1;
      if (remakes >= kDeadRepliesToGiveUp) {
        call.note(giveUp ? LinkEvent::giveUpExtended : LinkEvent::giveUpOpened);
        giveUp = true;
        giveUpAt = clock.nowNs();  // opens the give-up period, or extends it
        retireSpares();            // nothing survives between messages while giving up
      }
    }
    return true;
  }
  remakes = 0;
  if (call.owner && giveUp) {
    call.note(LinkEvent::giveUpClosed);
    giveUp = false;
  }
  if (attempt.stored || keepSpare(c)) return false;
  // A private connection is retired after a live reply too. The retry's is
  // retired within the judgement; the first attempt's loses its bufs entry in
  // a critical section of its own and is cancelled with the lock released.
  if (attempt.retry) {
    retire(c);
    return false;
  }
  guard.unlock();
  {
    MutexLock again(lock);
    forget(c);
  }
  c->cancel();
  return false;
}

QFRelayLink::SendAttempt QFRelayLink::connectRetry(const SendCall& call) {
  SendAttempt retry;
  retry.retry = true;
  MutexLock guard(lock);
  retry.connection = makeConn(call.report);
  if (isReady(retry.connection)) call.note(LinkEvent::connected);
  retry.stored = keepIfAllowed(call, retry.connection);  // the first reply may just have opened the give-up period
  return retry;
}

std::shared_ptr<NWConnection> QFRelayLink::takeSpare() {
  while (!spares.empty()) {
    std::shared_ptr<NWConnection> c = std::move(spares.back());
    spares.pop_back();
    if (isReady(c)) return c;
    retire(c);
  }
  return nullptr;
}

bool QFRelayLink::keepSpare(const std::shared_ptr<NWConnection>& c) {
  if (spares.size() >= maxSpares || giveUp || !isReady(c)) return false;
  spares.push_back(c);
  return true;
}

void QFRelayLink::retireSpares() {
  std::vector<std::shared_ptr<NWConnection>> retiring;
  retiring.swap(spares);
  for (const std::shared_ptr<NWConnection>& c : retiring) retire(c);
}

void QFRelayLink::leave(const SendCall& call) {
  if (call.nested) return;  // inFlight is the running call's to clear
  MutexLock guard(lock);
  inFlight = false;
}

}  // namespace qf
