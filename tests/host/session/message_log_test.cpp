// The message log: its line, what turns it on, and what the real host writes
// there (the outcome and the link's events of each message, never a byte of
// the message or the reply), or nowhere at all when it is off.
#include "host/session/message_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_setting.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/native_frame.h"
#include "support/other_user_server.h"
#include "support/private_network.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompanion;
using testing::frame;
using testing::HostProcess;
using testing::Response;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;

constexpr pid_t kPid = 4242;

// A report of `events`, each connect-failed event with the next of `why` (a
// connection that had been ready when they run out).
SendReport reportOf(std::initializer_list<LinkEvent> events, std::optional<std::string_view> failure,
                    std::initializer_list<NWError> why = {}) {
  SendReport report;
  auto next = why.begin();
  for (LinkEvent e : events) {
    if (e != LinkEvent::connectFailed) {
      report.add(e);
      continue;
    }
    if (next != why.end()) report.latestConnect = *next++;
    report.addConnectFailed();
  }
  report.failure = failure;
  return report;
}

NWError because(ConnectCause cause, std::optional<UserIdentity> owner = std::nullopt) {
  return NWError{std::make_error_code(std::errc::io_error), cause, owner};
}

TEST(MessageLogTest, ALineHoldsTimePidSizesDurationOutcomeAndEvents) {
  // 2026-12-16T10:11:12.345Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797415872345));
  struct Case {
    MessageRecord record;
    std::string line;
  };
  const Case cases[] = {
      {{at, 57, 57, 312us, reportOf({LinkEvent::reused}, std::nullopt)},
       "2026-12-16T10:11:12.345Z pid=4242 in=57 out=57 ms=0.3 outcome=served events=reused\n"},
      {{at, 3, 35, 0us, reportOf({}, "bad-message")},
       "2026-12-16T10:11:12.345Z pid=4242 in=3 out=35 ms=0.0 outcome=bad-message events=-\n"},
      {{at, std::nullopt, 35, 1500us, reportOf({}, "bad-message")},
       "2026-12-16T10:11:12.345Z pid=4242 in=oversized out=35 ms=1.5 outcome=bad-message events=-\n"},
      {{at, 10, 38, 6'012'345us,
        reportOf({LinkEvent::connectFailed, LinkEvent::giveUpOpened, LinkEvent::retried, LinkEvent::connectFailed},
                 "connect-failed", {because(ConnectCause::refused), because(ConnectCause::timedOut)})},
       "2026-12-16T10:11:12.345Z pid=4242 in=10 out=38 ms=6012.3 outcome=connect-failed "
       "events=connect-failed(refused),give-up-opened,retried,connect-failed(timed-out)\n"},
      {{at, 10, 29, 8'000'000us,
        reportOf({LinkEvent::giveUpClosed, LinkEvent::connected, LinkEvent::noReply, LinkEvent::retried,
                  LinkEvent::connected, LinkEvent::giveUpExtended},
                 std::nullopt)},
       "2026-12-16T10:11:12.345Z pid=4242 in=10 out=29 ms=8000.0 outcome=served "
       "events=give-up-closed,connected,no-reply,retried,connected,give-up-extended\n"},
      {{at, 10, 40, 100us, reportOf({LinkEvent::reused, LinkEvent::closed}, "reply-too-large")},
       "2026-12-16T10:11:12.345Z pid=4242 in=10 out=40 ms=0.1 outcome=reply-too-large events=reused,closed\n"},
      // A connection that had been ready, then one the resolver found nothing for.
      {{at, 10, 38, 3000us,
        reportOf({LinkEvent::reused, LinkEvent::connectFailed, LinkEvent::retried, LinkEvent::connectFailed},
                 "connect-failed", {})},
       "2026-12-16T10:11:12.345Z pid=4242 in=10 out=38 ms=3.0 outcome=connect-failed "
       "events=reused,connect-failed(lost),retried,connect-failed(lost)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLogLine(c.record, kPid), c.line);
}

// What a connect-failed event's brackets say, for each cause: the listener of
// a user this host does not trust by the user's name and uid.
TEST(MessageLogTest, AConnectFailureSaysWhyTheConnectionWasNotReady) {
  const UserIdentity noSuchUser = UserIdentity::ofUid(3'999'999'999u);
  ASSERT_FALSE(userNameOf(noSuchUser));
  const struct {
    std::optional<NWError> why;
    std::string text;
  } cases[] = {
      {because(ConnectCause::refused), "refused"},
      {because(ConnectCause::timedOut), "timed-out"},
      {because(ConnectCause::nameNotFound), "name-not-found"},
      {because(ConnectCause::nameLookupFailed), "name-lookup-failed"},
      {because(ConnectCause::unreachable), "unreachable"},
      {because(ConnectCause::untrustedListener, systemUser()), "untrusted-listener:user=root:uid=0"},
      {because(ConnectCause::untrustedListener, noSuchUser), "untrusted-listener:uid=3999999999"},
      {because(ConnectCause::untrustedListener), "untrusted-listener"},
      {because(ConnectCause::unknownListener), "unknown-listener"},
      {because(ConnectCause::other), "other"},
      {std::nullopt, "lost"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectFailureText(c.why), c.text);
}

TEST(MessageLogTest, TheStartLineHoldsVersionCompanionWindowAndWhereEachSettingCameFrom) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797415872345));
  const auto from = [](const char* port, const char* log) {
    return std::vector<std::pair<std::string, std::string>>{{"QF_EXT_HOST", "default"},
                                                            {"QF_EXT_PORT", port},
                                                            {"QF_EXT_SERVER_USER", "default"},
                                                            {"QF_EXT_LOG", log},
                                                            {"QF_EXT_WINDOW", "default"}};
  };
  const std::string sources =
      " QF_EXT_HOST.from=default QF_EXT_PORT.from=/home/ann/.config/qf-native-host/config "
      "QF_EXT_SERVER_USER.from=default QF_EXT_LOG.from=environment QF_EXT_WINDOW.from=default\n";
  const struct {
    StartRecord record;
    std::string line;
  } cases[] = {
      {{at, "1.0.0", "127.0.0.1", 8078, 1, true, from("/home/ann/.config/qf-native-host/config", "environment")},
       "2026-12-16T10:11:12.345Z pid=4242 start version=1.0.0 companion=127.0.0.1:8078 window=1 owner-check=on" +
           sources},
      {{at, "1.0.0", "::1", 9000, 8, true, from("/home/ann/.config/qf-native-host/config", "environment")},
       "2026-12-16T10:11:12.345Z pid=4242 start version=1.0.0 companion=[::1]:9000 window=8 owner-check=on" + sources},
      // Where the system names no socket's owner (wine), the check is unavailable.
      {{at, "1.0.0", "127.0.0.1", 8078, 1, false, from("/home/ann/.config/qf-native-host/config", "environment")},
       "2026-12-16T10:11:12.345Z pid=4242 start version=1.0.0 companion=127.0.0.1:8078 window=1 "
       "owner-check=unavailable" +
           sources},
      // A host is used as given, spaces and all; a path may hold anything.
      {{at, "1.0.0", " localhost\t", 0, 1, true,
        from("/home/ann lee/.config/qf-native-host/config", "/etc/100%\xc3\xa9")},
       "2026-12-16T10:11:12.345Z pid=4242 start version=1.0.0 companion=%20localhost%09:0 window=1 owner-check=on"
       " QF_EXT_HOST.from=default QF_EXT_PORT.from=/home/ann%20lee/.config/qf-native-host/config "
       "QF_EXT_SERVER_USER.from=default QF_EXT_LOG.from=/etc/100%25%C3%A9 QF_EXT_WINDOW.from=default\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStartLine(c.record, kPid), c.line);

  // Read from the settings: each from where it was found.
  TempFolder folder;
  const std::string file = folder.write("config", "QF_EXT_PORT=9000\nQF_EXT_WINDOW=4\n");
  const Settings settings = Settings::load(
      ProcessEnvironment(std::map<std::string, std::string, std::less<>>{{"QF_EXT_HOST", "localhost"}}), {file});
  const StartRecord record = startRecordOf(settings, 4);
  EXPECT_EQ(record.host, "localhost");
  EXPECT_EQ(record.port, 9000);
  EXPECT_EQ(record.window, 4u);
  EXPECT_TRUE(record.ownerCheck);  // Linux's kernel names every socket's owner
  EXPECT_EQ(record.from, (std::vector<std::pair<std::string, std::string>>{{"QF_EXT_HOST", "environment"},
                                                                           {"QF_EXT_PORT", file},
                                                                           {"QF_EXT_SERVER_USER", "default"},
                                                                           {"QF_EXT_LOG", "default"},
                                                                           {"QF_EXT_WINDOW", file}}));
}

// Makes descriptor 2 a pipe of its own (read at readEnd()), or stdout, while
// it lives.
class StderrFor {
 public:
  explicit StderrFor(bool isStdout, bool nonBlocking = false) : saved_(::dup(STDERR_FILENO)) {
    if (isStdout) {
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else if (::pipe(pipe_) == 0) {
      if (nonBlocking) ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
      ::dup2(pipe_[1], STDERR_FILENO);
    }
  }
  int readEnd() const { return pipe_[0]; }
  ~StderrFor() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StderrFor(const StderrFor&) = delete;
  StderrFor& operator=(const StderrFor&) = delete;

 private:
  int saved_;
  int pipe_[2] = {-1, -1};
};

TEST(MessageLogTest, TheSettingTurnsItOnOnlyWhereItCanWrite) {
  TempFolder folder;
  const std::string fifo = folder.at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder.at("open"));
  ::chmod(folder.at("open").c_str(), 0777);
  struct Case {
    std::optional<std::string> setting;
    bool on;
    std::string problem;  // a part of it; empty for none
    bool stderrIsStdout = false;
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {"stderr", true, ""},
      {"stderr", false, "stderr is the host's own output", true},
      {folder.at("host.log"), true, ""},
      {"host.log", false, "not an absolute path"},
      {"STDERR", false, "not an absolute path"},
      {folder.at("none/host.log"), false, "No such file or directory"},
      {fifo, false, "not a regular file"},
      {"/dev/stdout", false, "not a regular file"},
      {"/proc/self/fd/1", false, ""},  // whatever stdout is here, never the log
      {folder.at("open/host.log"), false, "writable by every user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    std::string problem = "left over";
    const MessageLog log = [&] {
      const StderrFor stderrFor(c.stderrIsStdout);
      return MessageLog::open(c.setting, problem);
    }();
    EXPECT_EQ(log.on(), c.on);
    if (c.on || !c.setting || c.setting->empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem, "");
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// The log's lines as the real host writes them.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines that have appeared in `read()` within `timeout`: the host writes each
// after the reply it is about, so a reply can arrive before its line does.
std::vector<std::string> awaitLines(const std::function<std::string()>& read, std::size_t count,
                                    std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = logLines(read());
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(5ms);
  }
}

// The window's threads, as many as it may have, log long lines side by side
// into a stderr that is read slowly, so that it is full now and then, and
// then not at all, as by a browser busy elsewhere: every line that arrives is
// whole, and no thread waits for the reader (a line with no room is dropped).
// A thread that found room which others took before its write would wait for
// good once nobody reads.
TEST(MessageLogTest, LinesFromManyThreadsAtOnceStayWholeAndNeverWait) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797415872345));
  SendReport report;
  for (int i = 0; i < 4; ++i) {
    for (LinkEvent e : {LinkEvent::connected, LinkEvent::noReply, LinkEvent::retried}) report.add(e);
  }
  report.failure = "no-reply";
  const std::regex whole(
      R"(2026-12-16T10:11:12\.345Z pid=\d+ in=\d+ out=57 ms=0\.3 outcome=no-reply events=connected,no-reply,retried(,connected,no-reply,retried){3})");
  constexpr int kWriters = static_cast<int>(kMaxWindow);
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "a non-blocking pipe" : "a blocking pipe");
    const StderrFor stderrFor(false, nonBlocking);
    std::string problem;
    const MessageLog log = MessageLog::open(std::string(kLogToStderr), problem);
    ASSERT_TRUE(log.on()) << problem;
    const int in = stderrFor.readEnd();
    std::atomic<bool> reading{true};
    std::atomic<bool> done{false};
    std::string text;
    std::thread reader([&] {
      char chunk[512];
      while (!done) {
        std::this_thread::sleep_for(1ms);
        pollfd p{in, POLLIN, 0};
        if (reading && ::poll(&p, 1, 0) == 1) {
          const ssize_t n = ::read(in, chunk, sizeof chunk);
          if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        }
      }
    });
    std::atomic<bool> enough{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&log, &enough, &finished, &report, at, t] {
        for (int i = 0; i < 300 || !enough; ++i)
          log.write({at, static_cast<std::size_t>(t * 1000 + i), 57, 312us, report});
        ++finished;
      });
    }
    std::this_thread::sleep_for(200ms);
    reading = false;
    std::this_thread::sleep_for(50ms);
    enough = true;
    // With nobody reading, every writer still ends.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (finished < kWriters && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished, kWriters) << "writers wait for the reader";
    reading = true;  // lets a writer that waits go, so that the test ends
    for (std::thread& w : writers) w.join();
    done = true;
    reader.join();
    ::fcntl(in, F_SETFL, O_NONBLOCK);  // what is left, without waiting for an end
    char chunk[4096];
    for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    const auto lines = logLines(text);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
}

TEST(MessageLogTest, TheHostLogsEachMessagesOutcomeAndEventsAndNothingOfItsContents) {
  const std::string big = R"({"big":")" + std::string(2 * 1024 * 1024, 'x') + R"(","secret":"s3cr3t-reply"})";
  struct Message {
    std::string payload;
    const char* outcome;
    const char* events;
  };
  struct Case {
    const char* what;
    bool serverUp;
    std::string log;  // "file" or "stderr"
    std::vector<Message> messages;
  };
  const auto secret = [](int n) { return R"({"id":)" + std::to_string(n) + R"(,"secret":"s3cr3t-message"})"; };
  const Case cases[] = {
      {"served, refused, replaced, retried: to a file",
       true,
       "file",
       {{secret(1), "served", "connected"},
        {R"({"secret":"s3cr3t-message" not json)", "bad-message", "-"},
        {secret(3), "reply-too-large", "reused"},
        {secret(4), "served", "reused,closed,retried,connected"},
        {secret(5), "served", "reused"}}},
      {"the same to stderr",
       true,
       "stderr",
       {{secret(1), "served", "connected"}, {"[\"s3cr3t-message\"]", "bad-message", "-"}}},
      {"no server",
       false,
       "file",
       {{secret(1), "connect-failed", "connect-failed(refused),retried,connect-failed(refused)"},
        {secret(2), "connect-failed", "connect-failed(refused),retried,connect-failed(refused)"},
        {secret(3), "connect-failed", "connect-failed(refused),give-up-opened,retried,connect-failed(refused)"}}},
  };
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=(\d+) in=(\d+) out=\d+ ms=\d+\.\d )"
                         R"(outcome=([a-z-]+) events=([a-z,()-]+))");
  const std::regex start(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=(\d+) start .*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder home;
    // The first connection echoes, answers its second line with a reply too
    // large to frame, and closes at its third; later connections echo.
    FakeCompanion server;
    server.pushScript([&big](const std::string& line, std::size_t index) {
      if (index == 1) return Response().write(big + "\n");
      if (index == 2) return Response().close();
      return Response().write(line + "\n");
    });
    const testing::ClosedPort closed;
    const std::string logFile = home.at("host.log");
    std::map<std::string, std::string> env = {
        {"HOME", home.path()},
        {"QF_EXT_HOST", "127.0.0.1"},
        {"QF_EXT_PORT", std::to_string(c.serverUp ? server.port() : closed.port())},
        {"QF_EXT_LOG", c.log == "file" ? logFile : "stderr"}};
    HostProcess host({kHostBinary}, env);
    for (const Message& m : c.messages) {
      ASSERT_TRUE(host.writeFrame(m.payload));
      ASSERT_TRUE(host.readFrame());
    }
    // The start line, then a line per message.
    const auto lines =
        awaitLines([&] { return c.log == "file" ? fileText(logFile) : host.stderrText(); }, c.messages.size() + 1);
    ASSERT_EQ(lines.size(), c.messages.size() + 1);
    const std::string pid = std::to_string(host.pid());
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[0], first, start)) << lines[0];
    EXPECT_EQ(first[1], pid);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const std::string& line = lines[i + 1];
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      EXPECT_EQ(m[1], pid) << line;
      EXPECT_EQ(m[2], std::to_string(c.messages[i].payload.size())) << line;
      EXPECT_EQ(m[3], c.messages[i].outcome) << line;
      EXPECT_EQ(m[4], c.messages[i].events) << line;
    }
    for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (c.log == "file") {
      struct stat st {};
      ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(host.stderrText(), "");
    }
  }
}

// The start line as the real host writes it, from the settings it was
// started with: a file's setting by the file's path. Two hosts sharing one
// log: each line is told apart by its process's pid.
TEST(MessageLogTest, TwoHostsSharingALogAreToldApartByPidAndEachStartsWithItsSettings) {
  TempFolder home;
  FakeCompanion server;
  const std::string config = home.write(".config/qf-native-host/config",
                                        "QF_EXT_PORT=" + std::to_string(server.port()) + "\nQF_EXT_WINDOW=3\n");
  const std::string logFile = home.at("host.log");
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_LOG", logFile}};
  HostProcess one({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
  HostProcess two({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
  constexpr int kEach = 3;
  for (int i = 0; i < kEach; ++i) {
    for (HostProcess* host : {&one, &two}) {
      ASSERT_TRUE(host->writeFrame(testing::numberedMessage(i)));
      ASSERT_TRUE(host->readFrame());
    }
  }
  const auto lines = awaitLines([&] { return fileText(logFile); }, 2 * (kEach + 1));
  ASSERT_EQ(lines.size(), 2u * (kEach + 1));
  const std::string expectedStart =
      " start version=" QF_PROJECT_VERSION " companion=127.0.0.1:" + std::to_string(server.port()) +
      " window=3 owner-check=on QF_EXT_HOST.from=environment QF_EXT_PORT.from=" + config +
      " QF_EXT_SERVER_USER.from=default QF_EXT_LOG.from=environment QF_EXT_WINDOW.from=" + config;
  const std::regex pidField(R"(^\S+ pid=(\d+) (.*)$)");
  std::map<std::string, std::vector<std::string>> byPid;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pidField)) << line;
    byPid[m[1]].push_back(" " + m[2].str());
  }
  ASSERT_EQ(byPid.size(), 2u);
  for (const HostProcess* host : {&one, &two}) {
    const auto& mine = byPid[std::to_string(host->pid())];
    ASSERT_EQ(mine.size(), kEach + 1u);
    EXPECT_EQ(mine[0], expectedStart);
    for (int i = 1; i <= kEach; ++i) EXPECT_NE(mine[i].find(" outcome=served "), std::string::npos) << mine[i];
  }
}

// Why a connect failed, through the real host: refused, timed out, a name
// that resolves nowhere and a listener of a user this host does not trust
// each read differently in the log, while the extension gets the same reply.
// In a network of the test's own, where names come from its hosts file alone.
TEST(MessageLogTest, AFailedConnectsCauseReachesTheLogAndTheReplyStaysTheSame) {
  QF_IN_PRIVATE_NETWORK({{}, "127.0.0.1 qf-companion.test\n"});
  QF_NEED_OTHER_USER();
  const testing::ClosedPort closed;
  const testing::UnansweredPort silent;
  testing::OtherUserServer stranger(testing::OtherUserServer::nobody());
  ASSERT_TRUE(stranger.started());
  const UserIdentity nobody = UserIdentity::ofUid(testing::OtherUserServer::nobody().uid);
  const std::optional<std::string> nobodyName = userNameOf(nobody);
  const std::string untrusted =
      "untrusted-listener" + (nobodyName ? ":user=" + *nobodyName : std::string()) + ":uid=" + nobody.text();
  const struct {
    const char* what;
    std::string host;
    std::uint16_t port;
    const char* message;  // a poll makes one attempt: one connect wait of 3 s at most
    std::string events;
  } cases[] = {
      {"a port nothing listens on", "127.0.0.1", closed.port(), R"({"t":"get"})",
       "connect-failed(refused),retried,connect-failed(refused)"},
      {"a listener that never answers", "127.0.0.1", silent.port(), R"({"t":"poll"})", "connect-failed(timed-out)"},
      {"a name that resolves nowhere", "qf-nowhere.invalid", closed.port(), R"({"t":"get"})",
       "connect-failed(name-not-found),retried,connect-failed(name-not-found)"},
      {"another user's listener, by name", "qf-companion.test", stranger.port(), R"({"t":"get"})",
       "connect-failed(" + untrusted + "),retried,connect-failed(" + untrusted + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder home;
    const std::string logFile = home.at("host.log");
    HostProcess host({kHostBinary},
                     {{"HOME", home.path()},
                      {"PATH", "/usr/bin:/bin"},
                      {"QF_EXT_HOST", c.host},
                      {"QF_EXT_PORT", std::to_string(c.port)},
                      {"QF_EXT_LOG", logFile}},
                     HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
    ASSERT_TRUE(host.writeFrame(c.message));
    EXPECT_EQ(host.readFrame(), R"({"ok":false,"reason":"connect-failed"})");
    const auto lines = awaitLines([&] { return fileText(logFile); }, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" companion=" + c.host + ":" + std::to_string(c.port) + " "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" outcome=connect-failed events=" + c.events), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - c.events.size()), c.events) << lines[1];
  }
  const auto tally = stranger.tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->bytes, 0u);  // refused before a byte went
}

// Off, or asked for where it cannot be: the host serves every message and
// writes nothing anywhere, neither a file nor stderr (nor stdout, when stderr
// is stdout: a line there would be read as a frame's length).
TEST(MessageLogTest, WithTheLogOffOrUnopenableTheHostServesAndWritesNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> log;  // relative to the home folder when it starts with '@'
    HostProcess::Stdout stdoutKind = HostProcess::Stdout::pipe;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"a relative path", "host.log"},
      {"a missing folder", "@none/host.log"},
      {"a FIFO", "@fifo"},
      {"the host's own stdout", "/dev/stdout"},
      {"a folder every user can write", "@open/host.log"},
      {"stderr, when it is the host's own stdout", "stderr", HostProcess::Stdout::pipeAlsoStderr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder home;
    ASSERT_EQ(::mkfifo(home.at("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(home.at("open"));
    ::chmod(home.at("open").c_str(), 0777);
    const std::string config = home.write(".config/qf-native-host/config", "# nothing but a comment\n");
    FakeCompanion server;
    std::map<std::string, std::string> env = {
        {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QF_EXT_PORT", std::to_string(server.port())}};
    if (c.log) env["QF_EXT_LOG"] = !c.log->empty() && c.log->front() == '@' ? home.at(c.log->substr(1)) : *c.log;
    {
      HostProcess host({kHostBinary}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven, c.stdoutKind);
      for (int i = 0; i < 3; ++i) {
        const std::string message = R"({"id":)" + std::to_string(i) + "}";
        ASSERT_TRUE(host.writeFrame(message));
        ASSERT_EQ(host.readFrame(), message);
      }
      host.closeStdin();
      EXPECT_EQ(host.readToEnd(10s), "");
      const auto status = host.wait(10s);
      EXPECT_TRUE(testing::exitedCleanly(status));
      EXPECT_EQ(host.stderrText(), "");
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      files.push_back(entry.path().string().substr(home.path().size()));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/.config", "/.config/qf-native-host", "/.config/qf-native-host/config",
                                               "/fifo", "/open"}));
  }
}

}  // namespace
}  // namespace qf
