// The real host started the way desktop portals and sandbox proxies start it:
// an environment of their own (HOME and PATH), their arguments, the settings
// in the user's file, and SIGKILL when the extension lets go. And a settings
// file of garbage, which must not keep any message from its answer.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompanion;
using testing::HostProcess;
using testing::numberedMessage;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;

std::size_t linesIn(const std::string& path) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// The environment such a launcher gives: its own, with HOME and PATH alone.
std::map<std::string, std::string> launcherEnvironment(const TempFolder& home) {
  return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
}

TEST(HostLaunchTest, StartedAsAPortalOrAProxyDoesItServesWithTheSettingsFromTheUsersFile) {
  struct Case {
    const char* launcher;
    std::vector<std::string> args;  // after the binary
  };
  const Case cases[] = {
      // Firefox as a snap: the desktop's native-messaging portal runs the host
      // with the manifest's path and the add-on's id.
      {"desktop portal for Firefox (snap)",
       {"/home/ann/.mozilla/native-messaging-hosts/com.qf.native_host.json", "qf@example.org"}},
      // Flatpak browsers: the host-side proxy, with Firefox's arguments or
      // Chromium's origin.
      {"Flatpak proxy for Firefox",
       {"/home/ann/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.qf.native_host.json",
        "qf@example.org"}},
      {"Flatpak proxy for Chromium", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    FakeCompanion server;
    TempFolder home;
    const std::string log = home.at("qf-host.log");
    home.write(".config/qf-native-host/config", "# the companion runs on its own port\nQF_EXT_PORT=" +
                                                    std::to_string(server.port()) + "\nQF_EXT_LOG=" + log + "\n");
    std::vector<std::string> args{kHostBinary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostProcess host(args, launcherEnvironment(home), HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
    constexpr int kCount = 5;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(host.writeFrame(numberedMessage(i)));
      EXPECT_EQ(host.readFrame(), numberedMessage(i));
    }
    EXPECT_EQ(server.allLines().size(), static_cast<std::size_t>(kCount));
    // The start line, then each message's line, which follows its reply.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (linesIn(log) < kCount + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(linesIn(log), static_cast<std::size_t>(kCount) + 1);
    // The extension lets go: the launcher kills the host at once.
    host.signal(SIGKILL);
    const auto status = host.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_EQ(host.stderrText(), "");
  }
}

TEST(HostLaunchTest, AGarbageSettingsFileKeepsNoMessageFromItsAnswer) {
  std::string binary;
  std::uint32_t state = 18;
  for (int i = 0; i < 64 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    binary += static_cast<char>(state >> 24);
  }
  const std::string longLine(200 * 1024, 'x');
  struct Case {
    const char* what;
    std::string text;  // "PORT" stands for the companion's port
    bool served;       // else every message gets connect-failed
  };
  const Case cases[] = {
      {"binary bytes around the port", binary + "\nQF_EXT_PORT=PORT\n" + binary, true},
      {"binary bytes alone, and an empty host", "QF_EXT_HOST=\n" + binary, false},
      {"a 200 kB line", longLine + "\nQF_EXT_PORT=PORT\n" + longLine, true},
      {"a 200 kB port", "QF_EXT_HOST=\nQF_EXT_PORT=" + longLine + "\n", false},
      // An empty host fails at once without a look-up, wherever 8078 leads.
      {"a port out of range", "QF_EXT_HOST=\nQF_EXT_PORT=70000\n", false},
      {"a port out of range, later set right", "QF_EXT_PORT=70000\nQF_EXT_PORT=PORT\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCompanion server;
    TempFolder home;
    std::string text = c.text;
    for (std::size_t at; (at = text.find("=PORT\n")) != std::string::npos;) {
      text.replace(at + 1, 4, std::to_string(server.port()));
    }
    home.write(".config/qf-native-host/config", text);
    HostProcess host({kHostBinary}, launcherEnvironment(home), HostProcess::Stdin::pipe,
                     HostProcess::Environment::onlyGiven);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(host.writeFrame(numberedMessage(i)));
      const auto reply = host.readFrame();
      ASSERT_TRUE(reply) << "message " << i << " got no answer";
      if (c.served) {
        EXPECT_EQ(*reply, numberedMessage(i));
      } else {
        EXPECT_EQ(readJson(*reply), readJson(R"({"ok":false,"reason":"connect-failed"})"));
      }
    }
    host.closeStdin();
    EXPECT_TRUE(host.wait(10s));
    EXPECT_EQ(host.stderrText(), "");
  }
}

}  // namespace
}  // namespace qf
