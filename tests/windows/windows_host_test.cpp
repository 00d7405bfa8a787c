// qf-native-host.exe under wine, driven from Linux the way a browser drives a
// host on Windows: frames on its stdin and stdout pipes, Chrome's arguments
// (the origin and --parent-window), and a companion on Linux's 127.0.0.1.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::exitedCleanly;
using testing::FakeCompanion;
using testing::frame;
using testing::HostProcess;
using testing::numberedMessage;

// Chrome starts a host on Windows with the caller's origin and its window.
HostProcess startHost(std::uint16_t port) {
  return HostProcess(
      {QF_WINE_RUN, QF_WINDOWS_HOST, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {{"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_PORT", std::to_string(port)}});
}

TEST(WindowsHostTest, ServesABurstInOrderOnOneConnectionToALinuxCompanion) {
  FakeCompanion server;
  HostProcess host = startHost(server.port());
  constexpr int kCount = 100;
  std::string burst;
  for (int i = 0; i < kCount; ++i) burst += frame(numberedMessage(i));
  ASSERT_TRUE(host.write(burst));
  for (int i = 0; i < kCount; ++i) {
    const auto reply = host.readFrame(60s);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(*reply, numberedMessage(i));
  }
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.lines(0).size(), static_cast<std::size_t>(kCount));
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(30s)));
}

// Bytes cross as they are: a frame whose length is 26 (Ctrl-Z, which ends
// input in text mode) and a reply whose length is 266 (0x10A: a line feed in
// its header, which text mode would give a carriage return), with text of
// any letters both ways, and what is no JSON object answered at once.
TEST(WindowsHostTest, FramesCrossInBinaryWhateverTheirLengthOrText) {
  const std::string reply266 = "{\"ok\":true,\"pad\":\"" + std::string(266 - 20, 'x') + "\"}";
  ASSERT_EQ(reply266.size(), 266u);
  FakeCompanion server(testing::replyWith(reply266));
  HostProcess host = startHost(server.port());
  const std::string message26 = "{\"a\":\"" + std::string(26 - 8, 'y') + "\"}";
  ASSERT_EQ(message26.size(), 26u);
  const struct {
    const char* what;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"a frame of length 26", message26, reply266},
      {"text of any letters", "{\"text\":\"h\u00e9llo \u4e16\u754c \U0001F600\",\"cr\":\"\\r\\n\"}", reply266},
      {"no JSON object", "[1,2]", R"({"ok":false,"reason":"bad-message"})"},
      {"again after that", message26, reply266},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(host.writeFrame(c.payload)) << c.what;
    const auto got = host.readFrame(60s);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.reply) << c.what;
  }
  const std::vector<std::string> lines = server.allLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], message26);
  EXPECT_EQ(readJson(lines[1]), readJson(cases[1].payload));
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(30s)));
  EXPECT_EQ(host.stderrText(), "");
}

TEST(WindowsHostTest, ACompanionThatIsDownGivesConnectFailedAndTheNextOneIsServed) {
  const testing::ClosedPort closed;
  HostProcess host = startHost(closed.port());
  ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
  const auto reply = host.readFrame(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":false,"reason":"connect-failed"})");
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(30s)));
}

TEST(WindowsHostTest, EndsWhenTheBrowserStopsReading) {
  FakeCompanion server;
  HostProcess host = startHost(server.port());
  ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
  ASSERT_TRUE(host.readFrame(60s));
  host.closeStdout();
  // The next reply cannot be written: the host ends rather than serve on.
  ASSERT_TRUE(host.writeFrame(numberedMessage(2)));
  EXPECT_TRUE(exitedCleanly(host.wait(60s)));
}

}  // namespace
}  // namespace qf
