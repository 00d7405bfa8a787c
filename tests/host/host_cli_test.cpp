// What the host does before any session: a person at a terminal, the install
// check, and browsers' own arguments, which must always serve.
#include "host/host_cli.h"

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/check_table.h"
#include "support/fake_companion.h"
#include "support/host_process.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;

int exitCode(const std::optional<int>& status) { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }

TEST(HostCliTest, BrowsersArgumentsAlwaysServeAndOnlyAnOptionFirstIsACommand) {
  using C = HostCommand;
  struct Case {
    std::vector<std::string_view> args;
    C onPipe;
    C onTerminal;
  };
  const Case cases[] = {
      {{}, C::serve, C::refuseTerminal},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, C::serve, C::refuseTerminal},
      // Chrome on Windows adds the window it runs in.
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=6620"}, C::serve, C::refuseTerminal},
      {{"/home/u/.mozilla/native-messaging-hosts/com.qf.native_host.json", "@qf"}, C::serve, C::refuseTerminal},
      {{"--check"}, C::check, C::check},
      {{"--help"}, C::help, C::help},
      {{"--version"}, C::version, C::version},
      {{"--version", "@qf"}, C::serve, C::refuseTerminal},
      {{"--check", "@qf"}, C::serve, C::refuseTerminal},
      {{"/path/manifest.json", "--check"}, C::serve, C::refuseTerminal},
      {{"--checks"}, C::serve, C::refuseTerminal},
      {{"check"}, C::serve, C::refuseTerminal},
      {{"--install"}, C::install, C::install},
      {{"--install", "--browser", "chromium"}, C::install, C::install},
      {{"--uninstall", "--system"}, C::uninstall, C::uninstall},
      {{"/path/manifest.json", "--install"}, C::serve, C::refuseTerminal},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--uninstall"}, C::serve, C::refuseTerminal},
  };
  for (const Case& c : cases) {
    std::string args;
    for (auto a : c.args) args += std::string(a) + " ";
    EXPECT_EQ(chooseHostCommand(c.args, false), c.onPipe) << "pipe: " << args;
    EXPECT_EQ(chooseHostCommand(c.args, true), c.onTerminal) << "terminal: " << args;
  }
}

TEST(HostCliTest, VersionIsTheProjectsAndNothingElse) {
  for (HostProcess::Stdin in : {HostProcess::Stdin::pipe, HostProcess::Stdin::terminal}) {
    HostProcess host({kHostBinary, "--version"}, {}, in);
    EXPECT_EQ(host.readToEnd(10s), std::string("qf-native-host ") + QF_PROJECT_VERSION + "\n");
    EXPECT_EQ(exitCode(host.wait(10s)), 0);
    EXPECT_EQ(host.stderrText(), "");
  }
}

TEST(HostCliTest, RunByHandInATerminalSaysWhatItIsInOneLineAndFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kHostBinary}, {kHostBinary, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}}) {
    HostProcess host(args, {}, HostProcess::Stdin::terminal);
    const auto status = host.wait(15s);
    ASSERT_TRUE(status) << "still waiting on the terminal";
    EXPECT_EQ(exitCode(status), 2);
    const std::string said = host.stderrText();
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // one line
    EXPECT_NE(said.find("native-messaging host"), std::string::npos) << said;
    EXPECT_NE(said.find(std::string(kHostBinary) + " --check"), std::string::npos) << said;
    EXPECT_EQ(host.readToEnd(10s), "");  // stdout is for frames alone
  }
}

TEST(HostCliTest, CheckOptionLooksAtThisUsersManifestsAndServer) {
  TempFolder home;
  const std::string manifest =
      home.write(".mozilla/native-messaging-hosts/com.qf.native_host.json",
                 R"({"name":"com.qf.native_host","description":"qf","path":")" + home.at("bin/qf-native-host") +
                     R"(","type":"stdio","allowed_extensions":["@qf"]})");
  const testing::ClosedPort stopped;
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"XDG_CONFIG_HOME", home.at(".config")},
                                            {"QF_EXT_HOST", "127.0.0.1"},
                                            {"QF_EXT_PORT", std::to_string(stopped.port())}};
  {
    HostProcess host({kHostBinary, "--check"}, env);
    const auto table = host.readToEnd(30s);
    ASSERT_TRUE(table);
    EXPECT_EQ(exitCode(host.wait(10s)), 1) << *table;
    const auto firefox = testing::checkRow(*table, "firefox", manifest);
    ASSERT_TRUE(firefox) << *table;
    EXPECT_EQ(firefox->where, "user");
    EXPECT_TRUE(firefox->hasProblem("the binary " + home.at("bin/qf-native-host") + " does not exist")) << *table;
    const auto server = testing::checkRow(*table, "server", "127.0.0.1:" + std::to_string(stopped.port()));
    ASSERT_TRUE(server) << *table;
    EXPECT_EQ(server->state, "NOT ANSWERING");
  }

  // Repaired: the binary is there and a server listens. (The exit status also
  // depends on this machine's system-wide manifests, so the rows are what count.)
  home.write("bin/qf-native-host", "#!/bin/sh\n", 0755);
  testing::FakeCompanion server;
  env["QF_EXT_PORT"] = std::to_string(server.port());
  HostProcess host({kHostBinary, "--check"}, env);
  const auto table = host.readToEnd(30s);
  ASSERT_TRUE(table);
  const auto firefox = testing::checkRow(*table, "firefox", manifest);
  ASSERT_TRUE(firefox) << *table;
  EXPECT_EQ(firefox->state, "ok: runs " + home.at("bin/qf-native-host") + " for @qf");
  const auto answering = testing::checkRow(*table, "server", "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(answering) << *table;
  EXPECT_EQ(answering->state, "answering");
  EXPECT_TRUE(host.wait(10s));
}

}  // namespace
}  // namespace qf
