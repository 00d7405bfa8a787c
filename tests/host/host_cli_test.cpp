// What the host does before any session: a person at a terminal, the install
// check, and browsers' own arguments, which must always serve.
#include "host/host_cli.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/install/browser_table.h"
#include "host/install/install_options.h"
#include "platform/host_settings.h"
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
      // Chromium on Windows adds the window it was started from.
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"}, C::serve, C::refuseTerminal},
      {{"--check"}, C::check, C::check},
      {{"--help"}, C::help, C::help},
      {{"-h"}, C::help, C::help},
      {{"--version"}, C::version, C::version},
      {{"--send", "{}"}, C::send, C::send},
      {{"--send"}, C::usageError, C::usageError},
      {{"--send", "{}", "{}"}, C::usageError, C::usageError},
      // In a terminal an option the host does not take is named; on a pipe
      // whatever is not the host's own is a browser's, and served.
      {{"--version", "@qf"}, C::serve, C::usageError},
      {{"--check", "@qf"}, C::serve, C::usageError},
      {{"/path/manifest.json", "--check"}, C::serve, C::usageError},
      {{"--checks"}, C::serve, C::usageError},
      {{"-x"}, C::serve, C::usageError},
      {{"check"}, C::serve, C::refuseTerminal},
      {{"--install"}, C::install, C::install},
      {{"--install", "--browser", "chromium"}, C::install, C::install},
      {{"--uninstall", "--system"}, C::uninstall, C::uninstall},
      {{"/path/manifest.json", "--install"}, C::serve, C::usageError},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--uninstall"}, C::serve, C::usageError},
  };
  for (const Case& c : cases) {
    std::string args;
    for (auto a : c.args) args += std::string(a) + " ";
    EXPECT_EQ(chooseHostCommand(c.args, false), c.onPipe) << "pipe: " << args;
    EXPECT_EQ(chooseHostCommand(c.args, true), c.onTerminal) << "terminal: " << args;
  }
}

TEST(HostCliTest, ATerminalsUnknownOptionIsNamed) {
  struct Case {
    std::vector<std::string_view> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--foo"}, "unknown option '--foo'"},
      {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0", "-v"}, "unknown option '-v'"},
      {{"--check", "now"}, "--check takes no argument, but 'now' follows"},
      {{"--send"}, "--send needs a message"},
      {{"/home/u/.mozilla/x.json", "--install"}, "'--install' comes first"},
      {{"@qf", "--version"}, "'--version' goes alone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usageProblem(c.args).find(c.said), 0u) << usageProblem(c.args);
  }
  // As a person meets it: named on stderr, status 2, nothing on stdout.
  HostProcess host({kHostBinary, "--foo"}, {}, HostProcess::Stdin::terminal);
  EXPECT_EQ(host.readToEnd(10s), "");
  EXPECT_EQ(exitCode(host.wait(10s)), 2);
  EXPECT_EQ(host.stderrText(),
            std::string("qf-native-host: unknown option '--foo' (see ") + kHostBinary + " --help)\n");
}

// --help lists every command, every option of --install and --uninstall, and
// every setting with its default, from the tables the parsers and readers use.
TEST(HostCliTest, HelpListsEveryOptionAndEverySettingWithItsDefault) {
  const std::string help = hostHelp("qf-native-host");
  for (const char* command :
       {"--check", "--send MESSAGE", "--install [options]", "--uninstall [options]", "--version", "--help, -h"}) {
    EXPECT_NE(help.find("\n  " + std::string(command) + " "), std::string::npos) << command << "\n" << help;
  }
  for (const InstallOption& option : installOptions()) {
    const std::string head = std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
    EXPECT_NE(help.find("\n  " + head + " "), std::string::npos) << head << "\n" << help;
  }
  for (const HostSetting& setting : kHostSettings) {
    const auto at = help.find("\n  " + std::string(setting.name) + " ");
    ASSERT_NE(at, std::string::npos) << setting.name << "\n" << help;
    auto next = at + 1;
    do {
      next = help.find("\n", next + 1);
    } while (next != std::string::npos && help.compare(next, 3, "\n  ") == 0 && help[next + 3] == ' ');
    std::string entry = help.substr(at, next - at);
    // Its text, folded over lines, read as one.
    for (auto gap = entry.find("\n "); gap != std::string::npos; gap = entry.find("\n ")) {
      const auto words = entry.find_first_not_of(' ', gap + 1);
      entry.replace(gap, words - gap, " ");
    }
    EXPECT_NE(entry.find("Default: " + std::string(setting.defaultValue)), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string(setting.meaning)), std::string::npos) << entry;
  }
  for (const auto& line : {std::string("Usage: qf-native-host --check\n"), std::string("Exit status: ")}) {
    EXPECT_NE(help.find(line), std::string::npos) << help;
  }
  // The same from the binary, with either spelling, from a terminal or not.
  for (const char* option : {"--help", "-h"}) {
    HostProcess host({kHostBinary, option}, {}, HostProcess::Stdin::terminal);
    EXPECT_EQ(host.readToEnd(10s), hostHelp(kHostBinary)) << option;
    EXPECT_EQ(exitCode(host.wait(10s)), 0) << option;
    EXPECT_EQ(host.stderrText(), "") << option;
  }
}

// Each system's help in its own words: Windows's names its settings files,
// its install's folders and every registry key with the browsers that read
// it, and the options it takes, with no word of Linux's; Linux's names
// Windows's nothing.
TEST(HostCliTest, HelpSpeaksEachSystemsWords) {
  const std::string windows = hostHelp("qf-native-host.exe", HostSystem::windows);
  const std::string linux = hostHelp("qf-native-host", HostSystem::posix);
  // Text folded over lines, read as one: every run of spaces and line ends one space.
  const auto unfolded = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      const bool space = c == ' ' || c == '\n';
      if (!space || (!out.empty() && out.back() != ' ')) out += space ? ' ' : c;
    }
    return out;
  };
  std::vector<std::string> named = {
      "%APPDATA%\\qf-native-host\\config, else\n%ProgramData%\\qf-native-host\\config, else",
      "%LOCALAPPDATA%\\qf-native-host", "HKCU (HKLM with --system)", "\"{\\\"type\\\":\\\"ping\\\"}\"",
      "Command Prompt run as administrator"};
  for (const WindowsRegistration& r : windowsRegistrations()) {
    std::string browsers;
    for (const BrowserRow* row : r.browsers) browsers += (browsers.empty() ? "" : ", ") + std::string(row->name);
    named.push_back("\n  " + std::string(r.key) + "\\com.qf.native_host\n" + std::string(26, ' ') + browsers + "\n");
  }
  for (const HostSetting& setting : kHostSettings) named.emplace_back(meaningOn(setting, HostSystem::windows));
  for (const std::string& part : named) {
    EXPECT_NE(unfolded(windows).find(unfolded(part)), std::string::npos) << part << "\n" << windows;
  }
  for (const char* word : {"/etc/", "~/", "$XDG", "sudo", "chmod", "root", "uid", "PREFIX", "--flatpak", "--prefix",
                           "--bindir", "--destdir", "--man-page", "brave", "librewolf", "'{"}) {
    EXPECT_EQ(windows.find(word), std::string::npos) << word << "\n" << windows;
  }
  for (const char* word : {"%APPDATA%", "HKCU", "HKLM", "Command Prompt"}) {
    EXPECT_EQ(linux.find(word), std::string::npos) << word << "\n" << linux;
  }
  EXPECT_EQ(linux, hostHelp("qf-native-host"));
  // --install --help as well.
  const std::string install = installHelp("qf-native-host.exe", HostSystem::windows);
  EXPECT_NE(install.find(installPlacesHelp(HostSystem::windows)), std::string::npos) << install;
  for (const char* word : {"PREFIX", "--flatpak", "root", "sudo"}) {
    EXPECT_EQ(install.find(word), std::string::npos) << word << "\n" << install;
  }
}

std::string sourceText(const std::string& relative) {
  std::ifstream in(std::string(QF_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text as a manual page's source writes it for a reader to copy into a
// shell: every '-' a minus sign.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The lines of `text` that hold `word` whole, not as a part of a longer
// option or word ("-h" in "--help", "--chrome" in "--chrome-extension").
std::vector<std::string> linesNaming(const std::string& text, const std::string& word) {
  const auto partOfWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '\\'; };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (auto at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
      const bool starts = at == 0 || !partOfWord(line[at - 1]);
      const bool ends = at + word.size() == line.size() || !partOfWord(line[at + word.size()]);
      if (starts && ends) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

// Every option --help lists, of the host and of --install and --uninstall, is
// in the manual page, with the value it takes on its line, and in the README.
TEST(HostCliTest, TheManualPageAndTheReadmeNameEveryOptionHelpLists) {
  const std::string manual = sourceText("debian/qf-native-host.1");
  const std::string readme = sourceText("README.md");
  ASSERT_FALSE(manual.empty() || readme.empty()) << "sources not found under " << QF_SOURCE_DIR;
  const std::string help = hostHelp("qf-native-host");
  std::size_t options = 0;
  for (auto at = help.find("\n  -"); at != std::string::npos; at = help.find("\n  -", at + 1)) {
    // An entry's head, as "--send MESSAGE" or "--help, -h", ends where its text begins.
    const auto start = at + 3;
    std::string head = help.substr(start, std::min(help.find("  ", start), help.find('\n', start)) - start);
    std::istringstream spellings(head);
    for (std::string spelling; std::getline(spellings, spelling, ',');) {
      if (spelling.front() == ' ') spelling.erase(0, 1);
      const auto gap = spelling.find(' ');
      const std::string name = spelling.substr(0, gap);
      const std::string value = gap == std::string::npos ? "" : spelling.substr(gap + 1);
      ++options;
      const std::vector<std::string> lines = linesNaming(manual, roff(name));
      EXPECT_FALSE(lines.empty()) << name << " in the manual page";
      // A value to give (MESSAGE, DIR), not "[options]", is named beside it.
      if (!value.empty() && std::isupper(static_cast<unsigned char>(value.front()))) {
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return !linesNaming(line, roff(value)).empty();
        });
        EXPECT_TRUE(named) << name << " " << value << " in the manual page";
      }
      EXPECT_FALSE(linesNaming(readme, name).empty()) << name << " in the README";
    }
  }
  EXPECT_GE(options, 16u) << help;  // the entries were found
}

// One message by hand goes the way a browser's does, and the reply is printed:
// the companion's (status 0), or the host's own failure reply and why (status 1).
TEST(HostCliTest, SendCarriesOneMessageToTheCompanionAndPrintsTheReply) {
  TempFolder home;
  testing::FakeCompanion server(testing::replyWith(R"({"ok":true,"pong":1})"));
  const testing::ClosedPort stopped;
  struct Case {
    const char* what;
    std::string message;
    std::uint16_t port;
    std::string reply;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"served", R"({"type":"ping", "n":[1,2]})", server.port(), R"({"ok":true,"pong":1})", 0, ""},
      {"nobody listens", R"({"type":"ping"})", stopped.port(), R"({"ok":false,"reason":"connect-failed"})", 1,
       "no companion server of a user this host trusts answers at 127.0.0.1:" + std::to_string(stopped.port())},
      {"no object", "[1]", server.port(), R"({"ok":false,"reason":"bad-message"})", 2, "no JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> env = {
        {"HOME", home.path()}, {"QF_EXT_HOST", "127.0.0.1"}, {"QF_EXT_PORT", std::to_string(c.port)}};
    HostProcess host({kHostBinary, "--send", c.message}, env, HostProcess::Stdin::terminal);
    const auto out = host.readToEnd(30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(exitCode(host.wait(10s)), c.status) << host.stderrText();
    EXPECT_EQ(*out, c.reply + "\n");
    if (c.status == 0) {
      EXPECT_EQ(host.stderrText(), "");
      EXPECT_EQ(server.allLines(), std::vector<std::string>{R"({"type":"ping","n":[1,2]})"});  // as a request line
    } else {
      EXPECT_NE(host.stderrText().find(c.said), std::string::npos) << host.stderrText();
    }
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
  home.write("bin/qf-native-host", "#!/bin/sh\necho 'qf-native-host " QF_PROJECT_VERSION "'\n", 0755);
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
