// The install check over manifests in a scratch folder and a scripted server.
#include "host/install/install_check.h"

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "scratch_machine.h"
#include "support/check_table.h"
#include "support/fake_companion.h"
#include "support/other_user_server.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::checkRow;
using testing::checkRows;
using testing::ClosedPort;
using testing::FakeCompanion;
using testing::OtherUserServer;
using testing::scratchMachine;
using testing::TempFolder;

constexpr const char* kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// A machine in a scratch folder: a home and a root for the system's folders.
class InstallCheckTest : public ::testing::Test {
 protected:
  InstallCheckTest() {
    setup.browsers.machine = scratchMachine(folder);
    setup.browsers.checker = "/opt/qf/qf-native-host";
    setup.server = {"127.0.0.1", server.port(), {currentUser()}};
    setup.userSettingsFile = folder.at("home/.config/qf-native-host/config");
  }

  std::string manifest(const char* key, const std::string& allowed, const std::string& path = "") const {
    return R"({"name":"com.qf.native_host","description":"qf","path":")" + (path.empty() ? binary : path) +
           R"(","type":"stdio",")" + key + R"(":[")" + allowed + "\"]}";
  }
  // Both browsers' user manifests, the binary, and the server: a whole install.
  void installWhole() {
    for (const auto& f : {chromiumUser, chromiumSystem, firefoxUser}) ::unlink(f.c_str());
    folder.write(kChromiumUser, manifest("allowed_origins", kOrigin));
    folder.write(kFirefoxUser, manifest("allowed_extensions", "@qf"));
    // Answers --version as the host does: the check asks each manifest's binary.
    folder.write("bin/qf-native-host", "#!/bin/sh\necho 'qf-native-host 1.0.0'\n", 0755);
    setup.server.port = server.port();
  }

  int check() {
    out.clear();
    return runInstallCheck(setup, out);
  }
  std::string serverAddress() const { return "127.0.0.1:" + std::to_string(setup.server.port); }

  TempFolder folder;
  const std::string binary = folder.at("bin/qf-native-host");
  static constexpr const char* kChromiumUser = "home/.config/chromium/NativeMessagingHosts/com.qf.native_host.json";
  static constexpr const char* kChromiumSystem = "root/etc/chromium/native-messaging-hosts/com.qf.native_host.json";
  static constexpr const char* kFirefoxUser = "home/.mozilla/native-messaging-hosts/com.qf.native_host.json";
  const std::string chromiumUser = folder.at(kChromiumUser);
  const std::string chromiumSystem = folder.at(kChromiumSystem);
  const std::string firefoxUser = folder.at(kFirefoxUser);
  FakeCompanion server;
  InstallCheckSetup setup;
  std::string out;
};

TEST_F(InstallCheckTest, AWholeInstallShowsEachManifestAndPasses) {
  installWhole();
  EXPECT_EQ(check(), 0) << out;
  const auto rows = checkRows(out);
  // A location with nothing in it gets no row of its own: each other browser has one "not installed".
  std::size_t browsers = 0;
  for (const auto& r : rows) {
    if (r.browser != "chromium" && r.browser != "firefox" && r.browser != "server") {
      EXPECT_EQ(r.state, "not installed") << out;
      ++browsers;
    }
  }
  EXPECT_EQ(rows.size(), 3 + browsers) << out;
  const auto chromium = checkRow(out, "chromium", chromiumUser);
  const auto firefox = checkRow(out, "firefox", firefoxUser);
  const auto server = checkRow(out, "server", serverAddress());
  ASSERT_TRUE(chromium && firefox && server) << out;
  EXPECT_EQ(chromium->where, "user");
  EXPECT_EQ(chromium->state, "ok: runs " + binary + " for abcdefghijklmnopabcdefghijklmnop");
  EXPECT_EQ(firefox->state, "ok: runs " + binary + " for @qf");
  EXPECT_EQ(server->state, "answering");
  for (const auto& r : rows) EXPECT_TRUE(r.problems.empty()) << out;
  EXPECT_NE(out.find("Everything is in place."), std::string::npos) << out;
}

// Each case breaks one thing in an install that is otherwise whole; the row
// it shows up in says what.
TEST_F(InstallCheckTest, FindsWhatKeepsABrowserFromTheHost) {
  const ClosedPort stopped;
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::string browser;
    std::string row;  // the row's manifest (or address) column
    std::string state;
    std::string problem;
  };
  const Case cases[] = {
      {"broken manifest", [&] { folder.write(kFirefoxUser, "{\"name\":\"com.qf.nat"); }, "firefox", firefoxUser,
       "BROKEN", "not JSON"},
      {"missing binary", [&] { ::unlink(binary.c_str()); }, "chromium", chromiumUser, "BROKEN",
       "the binary " + binary + " does not exist"},
      {"stopped server", [&] { setup.server.port = stopped.port(); }, "server", "", "NOT ANSWERING",
       "Connection refused"},
      {"a manifest that starts another program",
       [&] { folder.write(kFirefoxUser, manifest("allowed_extensions", "@qf", "/bin/cat")); }, "firefox", firefoxUser,
       "BROKEN", "/bin/cat: it is no qf-native-host: asked --version, it said 'cat (GNU coreutils)"},
      {"a binary that does not answer --version",
       [&] { folder.write("bin/qf-native-host", "#!/bin/sh\nexit 1\n", 0755); }, "chromium", chromiumUser, "BROKEN",
       "it is no qf-native-host: asked --version, it said nothing"},
      {"a wrong system manifest beside a good user one",
       [&] { folder.write(kChromiumSystem, manifest("allowed_origins", "x")); }, "chromium", chromiumSystem, "BROKEN",
       "\"allowed_origins\" holds \"x\""},
      {"a manifest that is a dangling link",
       [&] {
         ::unlink(firefoxUser.c_str());
         ASSERT_EQ(::symlink(folder.at("nowhere.json").c_str(), firefoxUser.c_str()), 0);
       },
       "firefox", firefoxUser, "BROKEN", "cannot be read"},
  };
  for (const Case& c : cases) {
    installWhole();
    c.breakIt();
    EXPECT_EQ(check(), 1) << c.what << "\n" << out;
    const auto row = checkRow(out, c.browser, c.row);
    ASSERT_TRUE(row) << c.what << "\n" << out;
    EXPECT_EQ(row->state, c.state) << c.what << "\n" << out;
    EXPECT_TRUE(row->hasProblem(c.problem)) << c.what << "\n" << out;
    for (const auto& problem : row->problems) EXPECT_NE(problem.find("; fix: "), std::string::npos) << problem;
    EXPECT_EQ(out.find("Everything is in place."), std::string::npos) << c.what;
  }
}

TEST_F(InstallCheckTest, AServerOfAnotherUserIsNotTrusted) {
  QF_NEED_OTHER_USER();
  OtherUserServer stranger(OtherUserServer::nobody());
  ASSERT_TRUE(stranger.started());
  installWhole();
  setup.server.port = stranger.port();
  EXPECT_EQ(check(), 1) << out;
  // Named, with the setting that would let the host trust it.
  const auto row = checkRow(out, "server", "");
  ASSERT_TRUE(row) << out;
  EXPECT_EQ(row->state, "NOT TRUSTED") << out;
  const passwd* entry = ::getpwuid(OtherUserServer::nobody().uid);
  ASSERT_TRUE(entry) << "nobody has no name here";
  const std::string name = entry->pw_name;
  ASSERT_EQ(row->problems.size(), 1u) << out;
  EXPECT_NE(row->problems[0].find("a process of " + name + " (uid " + std::to_string(OtherUserServer::nobody().uid) +
                                  ") listens there"),
            std::string::npos)
      << out;
  EXPECT_NE(row->problems[0].find("; fix: echo QF_EXT_SERVER_USER=" + name + " >> " + setup.userSettingsFile),
            std::string::npos)
      << out;
  const auto tally = stranger.tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->bytes, 0u);
}

TEST_F(InstallCheckTest, NoManifestAnywhereIsAProblemEvenWithTheServerUp) {
  EXPECT_EQ(check(), 1) << out;
  for (const char* browser : {"chromium", "firefox"}) {
    const auto row = checkRow(out, browser);
    ASSERT_TRUE(row) << out;
    EXPECT_EQ(row->state, "not installed");
  }
  EXPECT_EQ(checkRow(out, "server")->state, "answering");
  EXPECT_NE(out.find("No browser has a manifest for com.qf.native_host; fix: /opt/qf/qf-native-host --install "
                     "--chrome-extension ID --firefox-extension ID"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace qf
