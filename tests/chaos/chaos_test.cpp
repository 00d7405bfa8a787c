// A seeded chaos run: thousands of messages, each with a unique id, against a
// companion server that misbehaves at random, through the host binary and
// through beginRequest from several threads at once. Every message must get
// exactly one reply, every live reply must be a line the server really sent
// (each delivered at most once, in the order its connection carried them, and
// someone else's only after that connection lagged), retired connections must
// be closed, and memory must not grow with the number of messages.
//
// QF_CHAOS_SEED picks the seed (printed with the figures); QF_CHAOS_SCALE
// multiplies the number of messages.
#include <dirent.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/safari_web_extension_handler.h"
#include "platform/extension_context.h"
#include "platform/extension_item.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/system_version.h"
#include "platform/thread_annotations.h"
#include "relay/relay_link.h"
#include "support/fake_companion.h"
#include "support/fake_uptime_clock.h"
#include "support/host_process.h"
#include "support/relay_link_test_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompanion;
using testing::frame;
using testing::HostProcess;
using testing::Response;

std::uint64_t seed() {
  const char* text = std::getenv("QF_CHAOS_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261216;
}

int scaled(int n) {
  const char* text = std::getenv("QF_CHAOS_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  return std::max(1, static_cast<int>(n * scale));
}

// What the server does with one request.
enum class Fault {
  none,
  twoLines,              // the reply, then a second line: later replies on the connection lag
  junkFirst,             // a line that is not an object, then (a moment later) the reply
  junkAndReplyTogether,  // the same in one write: the reply waits for more data that never comes
  oneByteWrites,         // the reply one byte a write
  crLf,                  // the reply ended by CR LF, which is no line end
  closeBefore,           // FIN instead of a reply
  resetBefore,           // RST instead of a reply
  replyThenClose,        // the reply, then FIN
  stall,                 // the reply after the client's deadline
  invalidUtf8,           // bytes that are not UTF-8, then the reply: no line is ever found
  count
};

constexpr std::array<const char*, static_cast<std::size_t>(Fault::count)> kFaultNames = {
    "none",         "two lines",    "junk first",   "junk and reply together", "one-byte writes",
    "CR LF",        "close before", "reset before", "reply then close",        "stall",
    "invalid UTF-8"};

// Per mille, in the order of Fault.
using FaultWeights = std::array<int, static_cast<std::size_t>(Fault::count)>;
// On the real clock the faults that cost a full reply wait are rare, to keep the run short.
constexpr FaultWeights kRealTimeWeights = {790, 30, 30, 2, 30, 2, 40, 20, 50, 3, 3};
// With time under the test's control they cost nothing, and come as often as
// from a bad server.
constexpr FaultWeights kBadServerWeights = {580, 30, 30, 40, 30, 40, 40, 20, 50, 100, 40};

// The misbehaving server: records, per connection, every reply line it sent.
class ChaosCompanion {
 public:
  explicit ChaosCompanion(std::uint64_t seed, FaultWeights weights = kRealTimeWeights)
      : rng_(seed),
        weights_(weights),
        server_([this](const std::string& line, std::size_t) { return respond(line); }) {}

  std::uint16_t port() const { return server_.port(); }
  FakeCompanion& server() { return server_; }

  std::vector<std::string> sentOn(int connection) {
    MutexLock g(mutex_);
    return sent_[connection];
  }
  bool laggedBefore(int connection, std::size_t lineIndex) {
    MutexLock g(mutex_);
    auto it = firstLag_.find(connection);
    return it != firstLag_.end() && it->second < lineIndex;
  }
  std::array<int, kFaultNames.size()> faults() {
    MutexLock g(mutex_);
    return faults_;
  }

 private:
  Response respond(const std::string& request) {
    // Each connection is served on a thread of its own, which names it.
    thread_local int connection = -1;
    MutexLock g(mutex_);
    if (connection < 0) connection = nextConnection_++;

    const auto parsed = readJson(request);
    const std::int64_t id = parsed && parsed->find("id") ? parsed->find("id")->asInteger().value_or(-1) : -1;
    const Fault fault = draw();
    ++faults_[static_cast<std::size_t>(fault)];

    auto line = [&](int part) REQUIRES(mutex_) {
      std::string text = R"({"id":)" + std::to_string(id) + R"(,"c":)" + std::to_string(connection) + R"(,"p":)" +
                         std::to_string(part) + "}";
      sent_[connection].push_back(text);
      return text;
    };
    Response r;
    switch (fault) {
      case Fault::none: return r.write(line(1) + "\n");
      case Fault::twoLines: {
        firstLag_.emplace(connection, sent_[connection].size());
        const std::string first = line(1);  // in the order they go out
        return r.write(first + "\n" + line(2) + "\n");
      }
      case Fault::junkFirst: return r.write("[\"junk\"]\n").pause(5ms).write(line(1) + "\n");
      case Fault::junkAndReplyTogether: return r.write("not json\n" + line(1) + "\n");
      case Fault::oneByteWrites: {
        const std::string text = line(1) + "\n";
        for (char c : text) r.write(std::string(1, c));
        return r;
      }
      case Fault::crLf: return r.write(line(1) + "\r\n");
      case Fault::closeBefore: return r.close();
      case Fault::resetBefore: return r.reset();
      case Fault::replyThenClose: return r.write(line(1) + "\n").close();
      case Fault::stall: return r.pause(4500ms).write(line(1) + "\n");
      case Fault::invalidUtf8: return r.write("\xff\xfe\n" + line(1) + "\n");
      case Fault::count: break;
    }
    return r;
  }

  Fault draw() REQUIRES(mutex_) {
    int roll = std::uniform_int_distribution<int>(0, 999)(rng_);
    for (std::size_t i = 0; i < weights_.size(); ++i) {
      if (roll < weights_[i]) return static_cast<Fault>(i);
      roll -= weights_[i];
    }
    return Fault::none;
  }

  Mutex mutex_;
  std::mt19937_64 rng_ GUARDED_BY(mutex_);
  const FaultWeights weights_;
  int nextConnection_ GUARDED_BY(mutex_) = 0;
  std::map<int, std::vector<std::string>> sent_ GUARDED_BY(mutex_);  // reply lines per connection
  std::map<int, std::size_t> firstLag_ GUARDED_BY(mutex_);           // where each connection began to lag
  std::array<int, kFaultNames.size()> faults_ GUARDED_BY(mutex_){};
  FakeCompanion server_;  // last: its threads call respond()
};

// Restarts the server on the same port now and then, while messages flow.
class Restarter {
 public:
  Restarter(FakeCompanion& server, std::chrono::milliseconds every)
      : thread_([this, &server, every] {
          UniqueMutexLock g(mutex_);
          while (!cv_.wait_for(g.native(), every, [this]() REQUIRES(mutex_) { return done_; })) {
            // Short: a refused connection fails in microseconds, so every
            // millisecond down turns many messages into "connect-failed".
            server.stop();
            std::this_thread::sleep_for(2ms);
            server.restart();
            ++restarts_;
          }
        }) {}
  ~Restarter() { stop(); }
  int stop() {
    {
      MutexLock g(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return restarts_;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool done_ GUARDED_BY(mutex_) = false;
  int restarts_ = 0;  // written by the thread only, read after join
  std::thread thread_;
};

// Checks each reply against what the server sent, and counts replies by reason.
class ReplyLedger {
 public:
  explicit ReplyLedger(ChaosCompanion& server) : server_(server) {}

  void record(std::int64_t id, const std::string& replyText) {
    MutexLock g(mutex_);
    ++replies_[id];
    const auto reply = readJson(replyText);
    if (!reply || reply->kind() != Value::Kind::dictionary) {
      ADD_FAILURE() << "message " << id << ": reply is not a JSON object: " << replyText;
      return;
    }
    if (const auto reason = reply->find("reason")) {
      const std::string r(reason->asString().value_or("?"));
      ++reasons_[r];
      EXPECT_TRUE(r == "closed" || r == "no-reply" || r == "connect-failed") << "message " << id << ": " << r;
      return;
    }
    ++reasons_["live"];
    const auto c = reply->find("c")->asInteger().value_or(-1);
    const auto repliedId = reply->find("id")->asInteger().value_or(-1);
    live_.push_back({id, static_cast<int>(c), repliedId, replyText});
  }

  // Run once all replies are in: each live reply is a line its connection
  // carried, each delivered once, and a reply to another message only after
  // that connection began to lag. With `inOrder` (one request at a time, so
  // replies were recorded in the order they were taken), also in the order the
  // connection carried them.
  void verify(std::int64_t messages, bool inOrder) {
    MutexLock g(mutex_);
    for (std::int64_t id = 0; id < messages; ++id) EXPECT_EQ(replies_[id], 1) << "message " << id;
    EXPECT_EQ(replies_.size(), static_cast<std::size_t>(messages));
    std::map<int, std::size_t> nextOnConnection;
    std::set<std::string> delivered;
    for (const Live& l : live_) {
      EXPECT_TRUE(delivered.insert(l.text).second) << "delivered twice: " << l.text;
      const auto sent = server_.sentOn(l.connection);
      std::size_t& from = nextOnConnection[l.connection];
      std::size_t at = inOrder ? from : 0;
      while (at < sent.size() && sent[at] != l.text) ++at;
      ASSERT_LT(at, sent.size()) << "message " << l.id << " got a line its connection did not carry"
                                 << (inOrder ? " in order: " : ": ") << l.text;
      from = at + 1;
      if (l.repliedId != l.id) {
        EXPECT_TRUE(server_.laggedBefore(l.connection, at))
            << "message " << l.id << " got " << l.text << " on a connection that never lagged";
      }
    }
  }

  std::string reasons() {
    MutexLock g(mutex_);
    std::ostringstream out;
    for (const auto& [reason, n] : reasons_) out << " " << reason << "=" << n;
    return out.str();
  }

 private:
  struct Live {
    std::int64_t id;
    int connection;
    std::int64_t repliedId;
    std::string text;
  };
  ChaosCompanion& server_;
  Mutex mutex_;
  std::map<std::int64_t, int> replies_ GUARDED_BY(mutex_);
  std::map<std::string, int> reasons_ GUARDED_BY(mutex_);
  std::vector<Live> live_ GUARDED_BY(mutex_);  // in order of delivery
};

std::string message(std::int64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"type":"chaos"})"; }

// Sends `perThread` messages from each of `threads` threads at once; the ids
// run from 0, thread by thread.
void fromThreads(int threads, int perThread, const std::function<void(std::int64_t id)>& sendOne) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) sendOne(static_cast<std::int64_t>(t) * perThread + i);
    });
  }
  for (auto& th : running) th.join();
}

// The process's sockets: its connections to the server, and its listeners.
int openSockets(const std::string& procDir) {
  int n = 0;
  const std::string fdDir = procDir + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64];
      const ssize_t len = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      n += len > 0 && std::string_view(target, static_cast<std::size_t>(len)).rfind("socket:", 0) == 0;
    }
    ::closedir(d);
  }
  return n;
}

int openFds(const std::string& procDir) {
  int n = 0;
  if (DIR* d = ::opendir((procDir + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A number from the process's status: KiB for the memory fields, a count for Threads.
long statusNumber(const std::string& procDir, const std::string& field) {
  std::ifstream in(procDir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string faultFigures(ChaosCompanion& server) {
  std::ostringstream out;
  const auto faults = server.faults();
  for (std::size_t i = 0; i < faults.size(); ++i) out << " [" << kFaultNames[i] << "]=" << faults[i];
  return out.str();
}

// The host binary with `window` messages in flight at most (QF_EXT_WINDOW):
// every message answered once, in order, with nothing lost.
void runThroughTheHost(const std::string& label, std::uint64_t runSeed, int window) {
  ChaosCompanion server(runSeed);
  ReplyLedger ledger(server);
  const int messages = scaled(1500);
  HostProcess host({QF_HOST_BINARY}, {{"QF_EXT_HOST", "127.0.0.1"},
                                      {"QF_EXT_PORT", std::to_string(server.port())},
                                      {"QF_EXT_WINDOW", std::to_string(window)}});
  const std::string proc = "/proc/" + std::to_string(host.pid());

  // Warm up on a well-behaved connection, then take the baseline.
  ASSERT_TRUE(host.writeFrame(R"({"warm":1})"));
  ASSERT_TRUE(host.readFrame());
  const std::size_t connectionsBefore = server.server().connectionCount();
  const int socketsBefore = openSockets(proc);
  const long rssBefore = statusNumber(proc, "VmHWM");

  std::thread reader([&] {
    for (int id = 0; id < messages; ++id) {
      const auto reply = host.readFrame(60s);
      if (!reply) {
        ADD_FAILURE() << "no reply frame for message " << id;
        return;
      }
      ledger.record(id, *reply);
    }
  });
  {
    Restarter restarter(server.server(), 1500ms);
    // Frames go in bursts of ten, so that the host's queue and order both matter.
    for (int id = 0; id < messages; id += 10) {
      std::string burst;
      for (int k = id; k < std::min(messages, id + 10); ++k) burst += frame(message(k));
      ASSERT_TRUE(host.write(burst));
    }
    reader.join();
    std::cout << "[ " << label << " ] restarts=" << restarter.stop() << "\n";
  }
  // The replies came in the order of the messages, each checked against its
  // connection. With a window, nested messages take connections in
  // whatever order their threads get there, so a connection may carry a later
  // message before an earlier one: only with none is its own order checked.
  ledger.verify(messages, window == 1);

  const int socketsAfter = openSockets(proc);
  const long rssAfter = statusNumber(proc, "VmHWM");
  std::cout << "[ " << label << " ] seed=" << runSeed << " window=" << window << " messages=" << messages
            << " connections=" << server.server().connectionCount() - connectionsBefore
            << " faults:" << faultFigures(server) << "\n[ " << label << " ] replies:" << ledger.reasons() << "\n[ "
            << label << " ] sockets before=" << socketsBefore << " after=" << socketsAfter
            << " peak RSS KiB before=" << rssBefore << " after=" << rssAfter
            << " threads=" << statusNumber(proc, "Threads") << std::endl;
  // Retired connections are closed: at most the one kept for reuse stays
  // open, and with a window the spares kept for nested messages, at most
  // one for each message it may have in flight.
  EXPECT_LE(socketsAfter, socketsBefore + 1 + (window > 1 ? window : 0));

  host.closeStdin();
  const auto status = host.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(testing::exitedCleanly(status));
  EXPECT_EQ(host.stderrText(), "");
}

TEST(ChaosTest, ThroughTheHost) { runThroughTheHost("chaos host", seed(), 1); }

TEST(ChaosTest, ThroughTheHostWithAWindow) { runThroughTheHost("chaos host window", seed() + 3, 8); }

TEST(ChaosTest, ThroughBeginRequestFromSeveralThreads) {
  ChaosCompanion server(seed() + 1);
  // The process's shared link is made on the first message, from these.
  ::setenv("QF_EXT_HOST", "127.0.0.1", 1);
  ::setenv("QF_EXT_PORT", std::to_string(server.port()).c_str(), 1);
  ReplyLedger ledger(server);

  auto request = [](const Value& message) {
    std::string replyText;
    int completions = 0;
    auto item = std::make_shared<NSExtensionItem>(Value::dictionary({{SFExtensionMessageKey, message}}));
    NSExtensionContext context({{Value::object(item)}}, [&](std::vector<Value> items, auto) {
      ++completions;
      const auto done = items.at(0).asObject<NSExtensionItem>();
      replyText = writeJson(*done->userInfo()->find(SFExtensionMessageKey)).value_or("");
    });
    SafariWebExtensionHandler().beginRequest(context);
    EXPECT_EQ(completions, 1);
    return replyText;
  };

  request(*readJson(R"({"warm":1})"));
  const int fdsBefore = openFds("/proc/self");
  const long rssBefore = statusNumber("/proc/self", "VmHWM");

  constexpr int kThreads = 8;
  const int perThread = scaled(250);
  {
    Restarter restarter(server.server(), 900ms);
    fromThreads(kThreads, perThread, [&](std::int64_t id) { ledger.record(id, request(*readJson(message(id)))); });
    std::cout << "[ chaos beginRequest ] restarts=" << restarter.stop() << "\n";
  }
  ledger.verify(static_cast<std::int64_t>(kThreads) * perThread, false);

  // Connections retired near the end may still be closing on the queue.
  int fdsAfter = openFds("/proc/self");
  for (int i = 0; i < 100 && fdsAfter > fdsBefore + 1; ++i) {
    std::this_thread::sleep_for(20ms);
    fdsAfter = openFds("/proc/self");
  }
  const long rssAfter = statusNumber("/proc/self", "VmHWM");
  std::cout << "[ chaos beginRequest ] seed=" << seed() + 1 << " threads=" << kThreads
            << " messages=" << kThreads * perThread << " faults:" << faultFigures(server)
            << "\n[ chaos beginRequest ] replies:" << ledger.reasons()
            << "\n[ chaos beginRequest ] fds before=" << fdsBefore << " after=" << fdsAfter
            << " peak RSS KiB before=" << rssBefore << " after=" << rssAfter << std::endl;
  EXPECT_LE(fdsAfter, fdsBefore + 1);
  // No buffer outlives its connection: at most the shared connection's is left.
  const auto link = QFRelayLinkTestPeer::snapshot(QFRelayLink::shared());
  EXPECT_LE(link.bufs.size(), 1u);
  if (link.bufs.size() == 1) {
    EXPECT_EQ(link.bufs.begin()->first, link.conn);
  }
}

// Moves a hand-moved clock on by a reply wait every few milliseconds of real
// time, so that a stalled exchange (or a connect that never ends) is given up
// at once instead of after 4 s.
class Timekeeper {
 public:
  explicit Timekeeper(testing::FakeUptimeClock& clock)
      : thread_([this, &clock] {
          UniqueMutexLock g(mutex_);
          while (!cv_.wait_for(g.native(), 10ms, [this]() REQUIRES(mutex_) { return done_; })) clock.advance(4s);
        }) {}
  ~Timekeeper() {
    {
      MutexLock g(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

TEST(ChaosTest, StallsAsOftenAsABadServerHasThemWithTimeUnderControl) {
  ChaosCompanion server(seed() + 2, kBadServerWeights);
  ReplyLedger ledger(server);
  testing::FakeUptimeClock clock;
  auto link = QFRelayLinkTestPeer::make("127.0.0.1", server.port(), clock);

  constexpr int kThreads = 8;
  const int perThread = scaled(250);
  {
    Timekeeper timekeeper(clock);
    Restarter restarter(server.server(), 900ms);
    fromThreads(kThreads, perThread, [&](std::int64_t id) {
      const std::optional<std::string> reply = writeJson(QFRelayLinkTestPeer::send(*link, message(id) + "\n"));
      ledger.record(id, reply.value_or("<not writable>"));
    });
    std::cout << "[ chaos stalls ] restarts=" << restarter.stop() << "\n";
  }
  ledger.verify(static_cast<std::int64_t>(kThreads) * perThread, false);
  std::cout << "[ chaos stalls ] seed=" << seed() + 2 << " threads=" << kThreads << " messages=" << kThreads * perThread
            << " faults:" << faultFigures(server) << "\n[ chaos stalls ] replies:" << ledger.reasons() << std::endl;
  const auto s = QFRelayLinkTestPeer::snapshot(*link);
  EXPECT_FALSE(s.inFlight);
  EXPECT_LE(s.bufs.size(), 1u);
}

}  // namespace
}  // namespace qf
