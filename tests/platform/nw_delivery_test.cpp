#include "platform/nw_delivery.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using State = NWConnection::State;

std::string errorName(const NWError& error) {
  if (error.code == std::errc::operation_canceled) return "canceled";
  if (error.code == std::errc::not_connected) return "not-connected";
  if (error.code == std::errc::connection_reset) return "reset";
  return error.code.message();
}

// Drives one NWDelivery the way the connection does, and writes down, in the
// order they run, the completions it hands out and the failures it reports.
class Rig {
 public:
  void receive(std::size_t maximumLength) {
    const int n = ++receives_;
    delivery_.addReceive(maximumLength,
                         [this, n](std::optional<std::string> content, bool isComplete, std::optional<NWError> error) {
                           std::string line = "receive " + std::to_string(n) + ":";
                           if (content) line += " \"" + *content + "\"";
                           if (isComplete) line += " end";
                           if (error) line += " error " + errorName(*error);
                           if (!content && !isComplete && !error) line += " nothing";
                           ran_.push_back(line);
                         });
  }
  void written() {
    const int n = ++sends_;
    delivery_.writeDone([this, n](std::optional<NWError> error) {
      ran_.push_back("send " + std::to_string(n) + (error ? " error " + errorName(*error) : ""));
    });
  }
  void bytes(const std::string& data) { delivery_.addBytes(data.data(), data.size()); }
  void end() { delivery_.endOfStream(); }
  void fail(std::errc code) { delivery_.readFailed(NWError{std::make_error_code(code)}); }

  // The connection's onBreak: the failure goes out as a state report, in line
  // with the completions.
  void collect(State state) {
    NWDelivery::Calls out;
    delivery_.collect(state, out, [this](NWDelivery::Calls& calls) {
      const NWError error = *delivery_.readError();
      calls.emplace_back([this, error] { ran_.push_back("failed: " + errorName(error)); });
    });
    for (auto& call : out) call();
  }
  void collectWrites() {
    NWDelivery::Calls out;
    delivery_.collectWrites(out);
    for (auto& call : out) call();
  }
  // What the connection asks between events.
  void look() {
    std::string line = "look: ";
    if (delivery_.wantsBytes()) {
      line += "wants bytes";
    } else {
      line += delivery_.hasReceives() ? "receive held" : "idle";
    }
    if (delivery_.readError()) line += ", broken";
    ran_.push_back(line);
  }

  const std::vector<std::string>& ran() const { return ran_; }

 private:
  NWDelivery delivery_;
  int receives_ = 0;
  int sends_ = 0;
  std::vector<std::string> ran_;
};

using Step = std::function<void(Rig&)>;

Step receive(std::size_t maximumLength = 65536) {
  return [=](Rig& r) { r.receive(maximumLength); };
}
Step written() {
  return [](Rig& r) { r.written(); };
}
Step bytes(std::string data) {
  return [=](Rig& r) { r.bytes(data); };
}
Step end() {
  return [](Rig& r) { r.end(); };
}
Step fail(std::errc code) {
  return [=](Rig& r) { r.fail(code); };
}
Step collect(State state) {
  return [=](Rig& r) { r.collect(state); };
}
Step collectWrites() {
  return [](Rig& r) { r.collectWrites(); };
}
Step look() {
  return [](Rig& r) { r.look(); };
}

struct Case {
  const char* rule;
  std::vector<Step> steps;
  std::vector<std::string> ran;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Rig rig;
    for (const Step& step : c.steps) step(rig);
    EXPECT_EQ(rig.ran(), c.ran) << c.rule;
  }
}

constexpr State kReady = State::ready;
constexpr std::errc kReset = std::errc::connection_reset;

TEST(NWDeliveryTest, CompletionsOfWritesDoneGoOutAheadOfWhatHappensNext) {
  runCases({
      {"completions of writes done come first, in the order written, ahead of the receive answered in the same round",
       {receive(), written(), written(), bytes("x"), collect(kReady)},
       {"send 1", "send 2", "receive 1: \"x\""}},
      {"they go out even when no receive can be answered",
       {written(), receive(), collect(kReady), look()},
       {"send 1", "look: wants bytes"}},
      {"collectWrites hands out those and nothing else",
       {receive(), bytes("abc"), written(), collectWrites(), look(), collect(kReady)},
       {"send 1", "look: receive held", "receive 1: \"abc\""}},
      {"each goes out once; one written after a round waits for the next",
       {written(), collect(kReady), collectWrites(), receive(), written(), bytes("x"), collect(kReady),
        collect(kReady)},
       {"send 1", "send 2", "receive 1: \"x\""}},
      {"they go out whatever the state",
       {written(), collect(State::cancelled), written(), collect(State::failed)},
       {"send 1", "send 2"}},
  });
}

TEST(NWDeliveryTest, BytesGoToReceivesOldestFirstWithinEachMaximumLength) {
  runCases({
      {"bytes are split by maximumLength, oldest receive first; the next receive waits for more",
       {receive(4), receive(4), receive(4), bytes("abcdef"), collect(kReady), look()},
       {"receive 1: \"abcd\"", "receive 2: \"ef\"", "look: wants bytes"}},
      {"what a receive leaves over waits for the next receive",
       {receive(4), bytes("abcdef"), collect(kReady), look(), receive(4), collect(kReady)},
       {"receive 1: \"abcd\"", "look: idle", "receive 2: \"ef\""}},
      {"one receive takes every byte buffered, across reads, up to its maximum",
       {receive(), bytes("ab"), bytes("cd"), collect(kReady)},
       {"receive 1: \"abcd\""}},
      {"a maximumLength of 0 counts as 1",
       {receive(0), receive(0), bytes("ab"), collect(kReady)},
       {"receive 1: \"a\"", "receive 2: \"b\""}},
      {"bytes with no receive asking are kept for one",
       {bytes("early"), collect(kReady), look(), receive(), collect(kReady)},
       {"look: idle", "receive 1: \"early\""}},
      {"a receive that nothing answers stops the round, and later ones wait behind it",
       {receive(), receive(), collect(kReady), look(), bytes("ab"), collect(kReady), look(), bytes("c"),
        collect(kReady), look()},
       {"look: wants bytes", "receive 1: \"ab\"", "look: wants bytes", "receive 2: \"c\"", "look: idle"}},
      {"bytes already read are handed out even once the connection is gone, before any error",
       {receive(2), receive(2), receive(2), bytes("abc"), collect(State::cancelled)},
       {"receive 1: \"ab\"", "receive 2: \"c\"", "receive 3: error canceled"}},
  });
}

TEST(NWDeliveryTest, EndOfStreamAnswersEveryLaterReceiveWhileReady) {
  runCases({
      {"the end comes after the bytes before it, and again to every later receive",
       {receive(), receive(), bytes("x"), end(), collect(kReady), receive(), collect(kReady)},
       {"receive 1: \"x\"", "receive 2: end", "receive 3: end"}},
      {"once the end is known, a receive no longer wants bytes",
       {end(), receive(), look(), collect(kReady)},
       {"look: receive held", "receive 1: end"}},
      {"failed, the end is an error", {receive(), end(), collect(State::failed)}, {"receive 1: error not-connected"}},
      {"cancelled, the end is an error", {receive(), end(), collect(State::cancelled)}, {"receive 1: error canceled"}},
  });
}

TEST(NWDeliveryTest, ReceivesFailOnceTheConnectionIsBrokenOrNotReady) {
  runCases({
      {"a read error is reported once, ahead of the receives it fails",
       {receive(), receive(), fail(kReset), collect(kReady)},
       {"failed: reset", "receive 1: error reset", "receive 2: error reset"}},
      {"bytes read before the error go out first; the failure comes just before the receive that meets it",
       {receive(), receive(), bytes("x"), fail(kReset), collect(kReady)},
       {"receive 1: \"x\"", "failed: reset", "receive 2: error reset"}},
      {"completions of writes done go out before the failure",
       {written(), receive(), fail(kReset), collect(kReady)},
       {"send 1", "failed: reset", "receive 1: error reset"}},
      {"a read error is kept, unreported, until a receive meets it",
       {written(), fail(kReset), collect(kReady), look(), receive(), look(), collect(kReady)},
       {"send 1", "look: idle, broken", "look: receive held, broken", "failed: reset", "receive 1: error reset"}},
      // Whether a cancelled connection can still fail is the caller's call (its
      // state machine refuses it); the receive says the connection was cancelled.
      {"cancelled, a receive gets operation_canceled even over a read error",
       {receive(), fail(kReset), collect(State::cancelled)},
       {"failed: reset", "receive 1: error canceled"}},
      {"cancelled, every receive gets operation_canceled",
       {receive(), receive(), collect(State::cancelled)},
       {"receive 1: error canceled", "receive 2: error canceled"}},
      {"failed without a read error (a write broke it): not_connected, and no second report",
       {receive(), collect(State::failed)},
       {"receive 1: error not-connected"}},
      {"before ready, a receive fails at once: setup",
       {receive(), collect(State::setup)},
       {"receive 1: error not-connected"}},
      {"before ready, a receive fails at once: preparing",
       {receive(), collect(State::preparing)},
       {"receive 1: error not-connected"}},
      {"before ready, a receive fails at once: waiting",
       {receive(), collect(State::waiting)},
       {"receive 1: error not-connected"}},
  });
}

// The connection's list of callbacks may hold some from earlier events: what
// is collected now goes behind them.
TEST(NWDeliveryTest, CollectsBehindWhatTheCallerAlreadyHolds) {
  NWDelivery delivery;
  std::vector<std::string> ran;
  delivery.writeDone([&](std::optional<NWError>) { ran.push_back("send"); });
  delivery.addReceive(10, [&](std::optional<std::string>, bool, std::optional<NWError>) { ran.push_back("receive"); });
  delivery.readFailed(NWError{std::make_error_code(kReset)});

  NWDelivery::Calls out;
  out.emplace_back([&] { ran.push_back("earlier"); });
  int breaks = 0;
  delivery.collect(kReady, out, [&](NWDelivery::Calls& calls) {
    ++breaks;
    EXPECT_EQ(&calls, &out);
    calls.emplace_back([&] { ran.push_back("failed"); });
  });
  EXPECT_TRUE(ran.empty()) << "collect() only collects; the caller runs the calls";
  for (auto& call : out) call();
  EXPECT_EQ(ran, (std::vector<std::string>{"earlier", "send", "failed", "receive"}));
  EXPECT_EQ(breaks, 1);
  EXPECT_FALSE(delivery.hasReceives());

  delivery.writeDone([&](std::optional<NWError>) { ran.push_back("send 2"); });
  NWDelivery::Calls more;
  more.emplace_back([&] { ran.push_back("earlier 2"); });
  delivery.collectWrites(more);
  for (auto& call : more) call();
  EXPECT_EQ(ran.back(), "send 2");
  EXPECT_EQ(ran[ran.size() - 2], "earlier 2");
}

}  // namespace
}  // namespace qf
