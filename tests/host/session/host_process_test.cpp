// The real host binary, driven like a browser drives it, against a scripted
// companion server.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/message_shapes.h"
#include "support/other_user_server.h"
#include "support/tcp_peer.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::exitedCleanly;
using testing::FakeCompanion;
using testing::frame;
using testing::frameHeader;
using testing::HostProcess;
using testing::numberedMessage;
using testing::Response;

constexpr const char* kHostBinary = QF_HOST_BINARY;

std::map<std::string, std::string> envFor(std::uint16_t port) {
  return {{"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_PORT", std::to_string(port)}};
}

std::string reasonOf(const std::string& reply) {
  const auto v = readJson(reply);
  if (!v) return "<not json>";
  const auto r = v->find("reason");
  return r && r->asString() ? std::string(*r->asString()) : "";
}

// A launcher may leave the host's stdin and stdout non-blocking: nothing to
// read yet is no end of input, and no room to write yet is no failure. The
// host waits for the message that comes a moment later, and for a reader to
// make room for a reply four times the pipe's size. With and without a window.
TEST(HostProcessTest, NonBlockingStdinAndStdoutAreWaitedFor) {
  for (const char* window : {"1", "8"}) {
    SCOPED_TRACE(std::string("window ") + window);
    FakeCompanion server;
    auto env = envFor(server.port());
    env["QF_EXT_WINDOW"] = window;
    HostProcess host({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::inherited,
                     HostProcess::Stdout::pipe, HostProcess::Blocking::nonBlocking);
    ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
    ASSERT_EQ(host.readFrame(), numberedMessage(1));
    // Its next read found an empty pipe by now, most likely.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(host.writeFrame(numberedMessage(2)));
    ASSERT_EQ(host.readFrame(), numberedMessage(2));

    const std::string large = R"({"id":3,"pad":")" + std::string(256 * 1024, 'x') + R"("})";
    ASSERT_TRUE(host.writeFrame(large));
    std::this_thread::sleep_for(100ms);  // stdout full meanwhile: its write found no room
    EXPECT_EQ(host.readFrame(), large);

    host.closeStdin();
    EXPECT_TRUE(exitedCleanly(host.wait(10s)));
  }
}

TEST(HostProcessTest, ServesABurstInOrderOnOneConnection) {
  FakeCompanion server;
  HostProcess host({kHostBinary, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, envFor(server.port()));
  constexpr int kCount = 300;
  std::string burst;
  for (int i = 0; i < kCount; ++i) burst += frame(numberedMessage(i));
  ASSERT_TRUE(host.write(burst));
  for (int i = 0; i < kCount; ++i) {
    const auto reply = host.readFrame();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(*reply, numberedMessage(i));  // the echo of its own request, in order
  }
  EXPECT_EQ(server.connectionCount(), 1u);
  const auto lines = server.lines(0);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(lines[i], numberedMessage(i));
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
  EXPECT_EQ(host.stderrText(), "");
}

TEST(HostProcessTest, AnswersEveryFrameAndOnlyGoodOnesReachTheServer) {
  FakeCompanion server;
  HostProcess host({kHostBinary, "/path/to/manifest.json", "addon@example.org"}, envFor(server.port()));
  struct Case {
    const char* what;
    std::string bytes;
    std::string reply;  // the expected reply, or "" for the echo
  };
  const std::uint32_t huge = 64u * 1024 * 1024 + 1;
  std::string oversized = frameHeader(huge);
  oversized.append(huge, ' ');
  const std::string badMessage = R"({"ok":false,"reason":"bad-message"})";
  const Case cases[] = {
      {"good", frame(numberedMessage(1)), ""},
      {"not JSON", frame("{not json"), badMessage},
      {"array", frame("[1,2]"), badMessage},
      {"string", frame("\"text\""), badMessage},
      {"null", frame("null"), badMessage},
      {"empty payload", frame(""), badMessage},
      {"invalid UTF-8", frame("{\"a\":\"\xff\"}"), badMessage},
      {"above 64 MiB", oversized, badMessage},
      {"good after all that", frame(numberedMessage(2)), ""},
  };
  std::thread writer([&] {
    for (const Case& c : cases) host.write(c.bytes);
  });
  for (const Case& c : cases) {
    const auto reply = host.readFrame(30s);
    ASSERT_TRUE(reply) << c.what;
    if (c.reply.empty()) {
      EXPECT_EQ(readJson(*reply), readJson(std::string(c.bytes.substr(4)))) << c.what;
    } else {
      EXPECT_EQ(readJson(*reply), readJson(c.reply)) << c.what;
    }
  }
  writer.join();
  EXPECT_EQ(server.allLines(), (std::vector<std::string>{numberedMessage(1), numberedMessage(2)}));
}

TEST(HostProcessTest, EndOfInputFinishesTheRequestsInFlight) {
  // Slow replies: stdin is closed long before the last of them comes.
  FakeCompanion server([](const std::string& line, std::size_t) { return Response().pause(200ms).write(line + "\n"); });
  HostProcess host({kHostBinary}, envFor(server.port()));
  ASSERT_TRUE(host.write(frame(numberedMessage(1)) + frame(numberedMessage(2)) + frame(numberedMessage(3)) +
                         frame("{\"cut\":").substr(0, 7)));
  host.closeStdin();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(host.readFrame(), numberedMessage(i));
  EXPECT_TRUE(host.outputEnds(10s));  // the truncated frame gets no reply
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
  EXPECT_EQ(host.stderrText(), "");
}

TEST(HostProcessTest, EndsPromptlyWhenTheBrowserGoesAway) {
  struct Case {
    const char* what;
    void (*act)(HostProcess&);
    bool cleanExit;  // exit status 0 (else: ended by the signal)
  };
  const Case cases[] = {
      {"SIGTERM", [](HostProcess& h) { h.signal(SIGTERM); }, false},
      {"stdout closed", [](HostProcess& h) { h.closeStdout(); }, true},
  };
  for (const Case& c : cases) {
    FakeCompanion server(testing::neverReply());
    HostProcess host({kHostBinary}, envFor(server.port()));
    ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
    ASSERT_TRUE(server.waitForLines(0, 1)) << c.what;  // a request is in flight
    const auto start = std::chrono::steady_clock::now();
    c.act(host);
    const auto status = host.wait(15s);
    ASSERT_TRUE(status) << c.what << ": still running";
    // Well before the request's own reply wait (4 s, and 4 s more for the retry) would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    if (c.cleanExit) EXPECT_TRUE(exitedCleanly(status)) << c.what;
    else EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << c.what;
    EXPECT_EQ(host.stderrText(), "") << c.what;
  }
}

TEST(HostProcessTest, StdinClosedMidFrameWithNothingInFlightExitsAtOnce) {
  FakeCompanion server;
  HostProcess host({kHostBinary}, envFor(server.port()));
  ASSERT_TRUE(host.write(std::string("\x10\0\0\0{\"a\"", 8)));
  host.closeStdin();
  EXPECT_TRUE(host.outputEnds(5s));
  EXPECT_TRUE(exitedCleanly(host.wait(5s)));
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(host.stderrText(), "");
}

TEST(HostProcessTest, AReplyTooLargeToFrameIsReplacedAndTheSessionGoesOn) {
  const std::string big = R"({"big":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
  FakeCompanion server(
      [big](const std::string& line, std::size_t index) { return Response().write((index == 0 ? big : line) + "\n"); });
  HostProcess host({kHostBinary}, envFor(server.port()));
  ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
  const auto first = host.readFrame();
  ASSERT_TRUE(first);
  EXPECT_LE(first->size(), 1024u * 1024);
  EXPECT_EQ(reasonOf(*first), "reply-too-large");
  ASSERT_TRUE(host.writeFrame(numberedMessage(2)));
  EXPECT_EQ(host.readFrame(), numberedMessage(2));
  EXPECT_EQ(server.connectionCount(), 1u);
}

// Text as browsers send it, raw UTF-8 in long runs of one character, crosses
// whole both ways however the reads cut its characters.
TEST(HostProcessTest, LongRunsOfNonAsciiTextCrossWholeBothWays) {
  const auto repeated = [](const char* character, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += character;
    return s;
  };
  const std::string message = R"({"id":"big","s":")" + repeated("\xc3\xa9", 200000) + std::string(1200000, 'x') +
                              repeated("\xe6\x97\xa5", 100000) + R"("})";
  const std::string reply = R"({"ok":true,"s":")" + repeated("\xf0\x9f\x98\x80", 100000) +
                            repeated("\xe6\x97\xa5", 100000) + repeated("\xc3\xa9", 100000) + R"("})";
  FakeCompanion server([reply](const std::string&, std::size_t) { return Response().write(reply + "\n"); });
  HostProcess host({kHostBinary}, envFor(server.port()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(host.writeFrame(message));
    const auto got = host.readFrame();
    ASSERT_TRUE(got) << "message " << i;
    EXPECT_TRUE(*got == reply) << "message " << i << ": a reply of " << got->size() << " bytes";
  }
  const auto lines = server.lines(0);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(line == message);
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
}

// A frame that comes in two writes with a pause between, so that the host's
// read most likely ends where the first one does: inside an escape, with a
// long run of text after it. The line and the reply are what the message is
// through a tree. (On a busy machine the host may read both writes at once,
// which must give the same.)
TEST(HostProcessTest, AMessageCutInsideAnEscapeByTheReadsCrossesWhole) {
  FakeCompanion server;
  HostProcess host({kHostBinary}, envFor(server.port()));
  std::size_t sent = 0;
  for (const std::string escape : {R"(\u00e9)", R"(\ud83d\ude00)"}) {
    const std::string head = R"({"id":"escape","s":")";
    const std::string message = head + escape + std::string(100000, 'x') + "\xe6\x97\xa5" + R"("})";
    const std::string written = *writeJson(*readJson(message));
    for (std::size_t cut = 1; cut < escape.size(); ++cut) {
      SCOPED_TRACE(escape + " cut after " + std::to_string(cut) + " bytes");
      const std::string bytes = frame(message);
      const std::size_t first = 4 + head.size() + cut;
      ASSERT_TRUE(host.write(bytes.substr(0, first)));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(host.write(bytes.substr(first)));
      const auto reply = host.readFrame();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(*reply == written) << "a reply of " << reply->size() << " bytes";
      ++sent;
    }
  }
  const auto lines = server.lines(0);
  EXPECT_EQ(lines.size(), sent);
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(10s)));
}

constexpr long kMiBInKib = 1024;

// One large message, whatever its shape, costs the host a small multiple of
// its frame, not a tree of it: its request line, the copy the connection
// sends from, and a fixed amount besides. (Under a sanitizer only that it is
// served: its memory is the sanitizer's to say.)
TEST(HostProcessTest, OneMessageTakesMemoryInProportionToItsFrameWhateverItsShape) {
  const std::size_t size = QF_SANITIZED ? std::size_t{4} << 20 : std::size_t{32} << 20;
  for (const testing::MessageShape& shape : testing::kMessageShapes) {
    SCOPED_TRACE(shape.name);
    const std::string message = shape.make(size);
    FakeCompanion server(testing::replyWith(R"({"ok":true})"));
    HostProcess host({kHostBinary}, envFor(server.port()));
    ASSERT_TRUE(host.writeFrame(message));
    const auto reply = host.readFrame(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"ok":true})");
    const std::vector<std::string> lines = server.allLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), message.size());  // compact already
    const std::optional<long> peak = host.peakRssKib();
    ASSERT_TRUE(peak);
    if (!QF_SANITIZED) {
      EXPECT_LE(*peak, static_cast<long>(5 * message.size() / 2 / 1024) + 16 * kMiBInKib);
    }
  }
}

// A reply line the host reads whole before it can tell that no frame can
// carry it, whatever its shape: a small multiple of the line.
TEST(HostProcessTest, AReplyLineTakesMemoryInProportionToItsLength) {
  const std::size_t size = QF_SANITIZED ? std::size_t{2} << 20 : std::size_t{15} << 20;
  for (const testing::MessageShape& shape : testing::kMessageShapes) {
    SCOPED_TRACE(shape.name);
    const std::string line = shape.make(size);
    FakeCompanion server(testing::replyWith(line));
    HostProcess host({kHostBinary}, envFor(server.port()));
    ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
    const auto reply = host.readFrame(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reasonOf(*reply), "reply-too-large");
    const std::optional<long> peak = host.peakRssKib();
    ASSERT_TRUE(peak);
    if (!QF_SANITIZED) {
      EXPECT_LE(*peak, static_cast<long>(3 * line.size() / 1024) + 16 * kMiBInKib);
    }
  }
}

// What the server gets and what the extension gets back are byte for byte
// what they were when messages and replies went through trees of values:
// compact, a key that comes twice holding its last value in its first place,
// numbers in the same forms.
TEST(HostProcessTest, LinesAndRepliesAreWrittenAsBeforeByteForByte) {
  const std::string texts[] = {
      R"( { "a" : 1 , "b" : [ 1.50, -0, 1e2, 0.1, 18446744073709551616 ], "a" : { "c" : "\u00e9\n" } } )",
      R"({"t":"poll","s":"\"\\\/\b\f\r\t\u0001\u007f","k":{"x":1,"x":[{"y":2,"y":3}]}})",
  };
  for (const std::string& text : texts) {
    const std::string written = *writeJson(*readJson(text));
    FakeCompanion server(testing::replyWith(text));
    HostProcess host({kHostBinary}, envFor(server.port()));
    ASSERT_TRUE(host.writeFrame(text));
    EXPECT_EQ(host.readFrame(), written) << text;
    EXPECT_EQ(server.allLines(), std::vector<std::string>{written}) << text;
  }
}

TEST(HostProcessTest, NoServerGivesConnectFailedQuickly) {
  const testing::ClosedPort closed;
  HostProcess host({kHostBinary}, envFor(closed.port()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.writeFrame(numberedMessage(1)));
  const auto reply = host.readFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reasonOf(*reply), "connect-failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Another user listening on the companion's port while the companion is not
// running gets not one byte of a message, unless the host was told that the
// companion runs as that user.
TEST(HostProcessTest, AnotherUsersListenerGetsNothingUnlessNamedAsTheServerUser) {
  QF_NEED_OTHER_USER();
  testing::OtherUserServer server(testing::OtherUserServer::nobody());
  ASSERT_TRUE(server.started());
  const std::string secret = R"({"id":1,"token":"s3cr3t"})";
  {
    HostProcess host({kHostBinary}, envFor(server.port()));
    ASSERT_TRUE(host.writeFrame(secret));
    const auto reply = host.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reasonOf(*reply), "connect-failed");
  }
  auto tally = server.waitForEnded(2);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->accepted, 2u);
  EXPECT_EQ(tally->bytes, 0u);

  auto env = envFor(server.port());
  env["QF_EXT_SERVER_USER"] = "nobody";
  HostProcess host({kHostBinary}, env);
  ASSERT_TRUE(host.writeFrame(secret));
  EXPECT_EQ(host.readFrame(), secret);
  tally = server.tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->bytes, secret.size() + 1);
}

}  // namespace
}  // namespace qf
