// The host with a window of messages in flight (QF_EXT_WINDOW), as the real
// binary driven like a browser drives it, against a scripted companion:
// replies in the order of the messages whatever order the companion answers
// in, memory within the read-ahead budget, a reply that cannot be written,
// and no window at all being the host as it always was.
#include "host/session/message_window.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/window_setting.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/native_frame.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::exitedCleanly;
using testing::FakeCompanion;
using testing::frame;
using testing::frameHeader;
using testing::Gate;
using testing::HostProcess;
using testing::numberedMessage;
using testing::Response;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;

std::map<std::string, std::string> envFor(std::uint16_t port, const std::string& window) {
  return {{"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_PORT", std::to_string(port)}, {"QF_EXT_WINDOW", window}};
}

int idOf(const std::string& line) {
  const auto v = readJson(line);
  const auto id = v ? v->find("id") : std::nullopt;
  return id ? static_cast<int>(id->asInteger().value_or(-1)) : -1;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the requests that reach the companion and opens a gate once
// `expected` have: a companion that answers nothing until a whole window is
// in flight.
class Arrivals {
 public:
  explicit Arrivals(int expected) : expected_(expected) {}
  void arrived() {
    MutexLock g(mutex_);
    if (++count_ == expected_) all->open();
  }
  const std::shared_ptr<Gate> all = std::make_shared<Gate>();

 private:
  Mutex mutex_;
  const int expected_;
  int count_ GUARDED_BY(mutex_) = 0;
};

// No window, or a setting that reads as none, is the host exactly as it was:
// the next frame is read once the previous reply is written, so a companion
// slower than the window's overlap sees every message on the one connection
// and each only after the previous reply.
TEST(MessageWindowTest, WithoutAWindowMessagesGoOneAtATimeOnOneConnection) {
  const std::optional<std::string> settings[] = {std::nullopt, "1", "0", "65", "eight", " 8", "8 ", "+8", ""};
  constexpr int kCount = 5;
  for (const std::optional<std::string>& setting : settings) {
    SCOPED_TRACE(setting ? "QF_EXT_WINDOW=\"" + *setting + "\"" : "QF_EXT_WINDOW unset");
    FakeCompanion server(
        [](const std::string& line, std::size_t) { return Response().pause(20ms).write(line + "\n"); });
    // A home of its own, so that no settings file of the user's running the tests sets a window.
    const TempFolder home;
    std::map<std::string, std::string> env = envFor(server.port(), setting.value_or(""));
    if (!setting) env.erase("QF_EXT_WINDOW");
    env["HOME"] = home.path();
    env["PATH"] = "/usr/bin:/bin";
    HostProcess host({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
    std::string burst;
    std::vector<std::string> sent;
    for (int i = 0; i < kCount; ++i) {
      burst += frame(numberedMessage(i));
      sent.push_back(numberedMessage(i));
    }
    ASSERT_TRUE(host.write(burst));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(host.readFrame(), numberedMessage(i));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.lines(0), sent);
    host.closeStdin();
    EXPECT_TRUE(exitedCleanly(host.wait(10s)));
    EXPECT_EQ(host.stderrText(), "");
  }
}

// The companion answers a window's messages last first, each on a connection
// of its own (nothing is answered before all are in flight, and each reply
// waits for the one after it): the extension still gets every reply in the
// order of its messages, and the log has a line for each.
TEST(MessageWindowTest, RepliesKeepTheOrderOfTheMessagesWhenTheCompanionAnswersLaterOnesFirst) {
  constexpr int kCount = 8;
  for (const char* window : {"8", "64"}) {
    SCOPED_TRACE(std::string("QF_EXT_WINDOW=") + window);
    Arrivals arrivals(kCount);
    std::vector<std::shared_ptr<Gate>> answered;
    for (int i = 0; i < kCount; ++i) answered.push_back(std::make_shared<Gate>());
    FakeCompanion server([&](const std::string& line, std::size_t) {
      arrivals.arrived();
      const int id = idOf(line);
      Response r;
      r.waitFor(arrivals.all);
      if (id >= 0 && id + 1 < kCount) r.waitFor(answered[static_cast<std::size_t>(id) + 1]);
      r.write(line + "\n");
      if (id >= 0 && id < kCount) r.open(answered[static_cast<std::size_t>(id)]);
      return r;
    });
    const TempFolder folder;
    std::map<std::string, std::string> env = envFor(server.port(), window);
    env["QF_EXT_LOG"] = folder.at("host.log");
    HostProcess host({kHostBinary}, env);
    std::string burst;
    for (int i = 0; i < kCount; ++i) burst += frame(numberedMessage(i));
    ASSERT_TRUE(host.write(burst));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(host.readFrame(), numberedMessage(i)) << "reply " << i;
    EXPECT_EQ(server.connectionCount(), static_cast<std::size_t>(kCount));
    host.closeStdin();
    EXPECT_TRUE(exitedCleanly(host.wait(10s)));
    EXPECT_EQ(host.stderrText(), "");
    const std::vector<std::string> logged = linesOf(folder.at("host.log"));
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kCount) + 1);  // the start line first
    EXPECT_NE(logged[0].find(" start "), std::string::npos) << logged[0];
    for (std::size_t i = 1; i < logged.size(); ++i) {
      EXPECT_NE(logged[i].find(" outcome=served "), std::string::npos) << logged[i];
    }
  }
}

// A reply that cannot be written (stdout on /dev/full, where every write
// fails) ends the host quietly at once, as with no window, whatever is
// still in flight: the other messages' replies could never reach anyone,
// and their companion holds them past its 4 s reply wait.
TEST(MessageWindowTest, AReplyThatCannotBeWrittenEndsTheHostWithMessagesStillInFlight) {
  struct Case {
    const char* window;
    int inFlight;  // messages at the companion when the first reply goes out
  };
  const Case cases[] = {{"1", 1}, {"8", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QF_EXT_WINDOW=") + c.window);
    Arrivals arrivals(c.inFlight);
    const auto never = std::make_shared<Gate>();
    FakeCompanion server([&](const std::string& line, std::size_t) {
      arrivals.arrived();
      return Response().waitFor(idOf(line) == 0 ? arrivals.all : never).write(line + "\n");
    });
    HostProcess host({kHostBinary}, envFor(server.port(), c.window), HostProcess::Stdin::pipe,
                     HostProcess::Environment::inherited, HostProcess::Stdout::full);
    std::string burst;
    for (int i = 0; i < 4; ++i) burst += frame(numberedMessage(i));
    ASSERT_TRUE(host.write(burst));
    ASSERT_TRUE(arrivals.all->wait({}, 10s));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<int> status = host.wait(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(exitedCleanly(status));
    // Well before the reply wait (4 s) of the messages still in flight.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(host.stderrText(), "");
  }
}

// Frames flood in while the companion holds every message it gets and the
// browser reads no reply: the window fills, and the frames it reads ahead
// stay within the read-ahead budget, so the host's memory stays bounded
// whatever the frames' size. Each case writes until the host has taken
// nothing for a second, or up to its total. (Under a sanitizer only that the
// host copes: its memory is the sanitizer's to say.)
TEST(MessageWindowTest, AFloodWhileTheCompanionHoldsEveryMessageKeepsMemoryWithinTheBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr long kBoundKib = 64 * 1024;
  struct Case {
    const char* what;
    std::string bytes;  // repeated
    std::size_t total;
  };
  const Case cases[] = {
      {"small frames", frame(numberedMessage(1)), 64 * kMiB},
      {"1 MiB frames", frame(R"({"s":")" + std::string(kMiB, 'x') + R"("})"), 128 * kMiB},
      {"4 MiB frames", frame(R"({"s":")" + std::string(4 * kMiB, 'x') + R"("})"), 128 * kMiB},
      {"an oversized frame", frameHeader(80u * 1024 * 1024) + std::string(64 * 1024, ' '), 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCompanion server(testing::neverReply());
    HostProcess host({kHostBinary}, envFor(server.port(), std::to_string(kMaxWindow)));
    const std::size_t written = host.flood(c.bytes, c.total, 1s);
    const std::optional<long> peak = host.peakRssKib();
    ASSERT_TRUE(peak);
    if (!QF_SANITIZED) {
      EXPECT_LT(*peak, kBoundKib) << written << " bytes written";
    }
    host.signal(SIGKILL);
  }
}

// A frame larger than the whole read-ahead budget is not held back for ever:
// it is taken once nothing else is held, served alone, and the messages
// around it keep their order.
TEST(MessageWindowTest, AFrameLargerThanTheBudgetIsServedInItsTurn) {
  // The companion answers with the size of the line it got.
  FakeCompanion server([](const std::string& line, std::size_t) {
    return Response().pause(5ms).write(R"({"got":)" + std::to_string(line.size()) + "}\n");
  });
  HostProcess host({kHostBinary}, envFor(server.port(), "8"));
  const std::string big = R"({"s":")" + std::string(kReadAheadBytes + 1024, 'x') + R"("})";
  const std::vector<std::string> messages = {numberedMessage(1), numberedMessage(2), big, numberedMessage(3), big,
                                             numberedMessage(4)};
  std::thread writer([&] {
    for (const std::string& m : messages) host.writeFrame(m);
  });
  for (const std::string& m : messages) {
    EXPECT_EQ(host.readFrame(60s), R"({"got":)" + std::to_string(m.size()) + "}");
  }
  writer.join();
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
}

}  // namespace
}  // namespace qf
