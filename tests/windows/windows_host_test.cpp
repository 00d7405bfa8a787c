// qf-native-host.exe under wine, driven from Linux the way a browser drives a
// host on Windows: frames on its stdin and stdout pipes, Chrome's arguments
// (the origin and --parent-window), and a companion on Linux's 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_cli.h"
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

using Environment = std::map<std::string, std::string>;

// Chrome starts a host on Windows with the caller's origin and its window.
HostProcess startHost(std::uint16_t port, Environment env = {}) {
  env.emplace("QF_EXT_HOST", "127.0.0.1");
  env.emplace("QF_EXT_PORT", std::to_string(port));
  return HostProcess(
      {QF_WINE_RUN, QF_WINDOWS_HOST, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"}, env);
}

// A folder of the test's own on wine's drive C:, as Windows and Linux name
// it, with letters beyond ASCII in its name (a user's folder may have them).
// Removed with what it holds.
class WineFolder {
 public:
  WineFolder() {
    static int made = 0;
    const std::string name = "qf-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-Zo\xc3\xab";
    linux_ = std::string(QF_WINE_PREFIX) + "/drive_c/" + name;
    windows_ = "C:\\" + name;
    std::filesystem::create_directories(linux_);
    ::chmod(linux_.c_str(), 0755);
  }
  ~WineFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(linux_, ignored);
  }
  WineFolder(const WineFolder&) = delete;
  WineFolder& operator=(const WineFolder&) = delete;
  // `relative` ("a/b") as Windows and as Linux name it.
  std::string windows(const std::string& relative) const {
    std::string path = windows_ + "\\" + relative;
    for (char& ch : path) ch = ch == '/' ? '\\' : ch;
    return path;
  }
  std::string linux(const std::string& relative) const { return linux_ + "/" + relative; }
  std::string write(const std::string& relative, const std::string& text, mode_t mode) const {
    const std::string file = linux(relative);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string linux_;
  std::string windows_;
};

struct Ran {
  std::optional<int> status;
  std::string out;
};

// A command of the host, or a program of wine's, run to its end with `env`,
// its output with Windows's line ends as Linux's.
Ran run(std::vector<std::string> args, const Environment& env = {}) {
  args.insert(args.begin(), QF_WINE_RUN);
  HostProcess process(args, env);
  process.closeStdin();
  Ran ran;
  ran.out = process.readToEnd(120s).value_or("");
  ran.status = process.wait(60s);
  std::erase(ran.out, '\r');
  return ran;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A folder that wine sets for every program from its prefix (%APPDATA%,
// %LOCALAPPDATA%: the environment given to wine cannot move them), as
// Windows and as Linux name it.
struct PrefixFolder {
  std::string windows;
  std::string linux;
};
PrefixFolder prefixFolder(const std::string& variable) {
  std::string windows = run({"cmd", "/c", "echo %" + variable + "%"}).out;
  while (!windows.empty() && (windows.back() == '\n' || windows.back() == ' ')) windows.pop_back();
  std::string linux = std::string(QF_WINE_PREFIX) + "/drive_c/" + windows.substr(windows.find('\\') + 1);
  for (char& ch : linux) ch = ch == '\\' ? '/' : ch;
  return {windows, linux};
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

// --help is Windows's: the settings files under %APPDATA% and %ProgramData%,
// the install's folders and registry keys, and the options Windows takes.
TEST(WindowsHostTest, HelpIsInWindowsWords) {
  const Ran help = run({QF_WINDOWS_HOST, "--help"});
  ASSERT_TRUE(exitedCleanly(help.status)) << help.out;
  const std::string usage = "Usage: ";
  ASSERT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
  const std::string program = help.out.substr(usage.size(), help.out.find(" --check\n") - usage.size());
  EXPECT_EQ(help.out, hostHelp(program, HostSystem::windows));
  EXPECT_TRUE(contains(help.out, "%APPDATA%\\qf-native-host\\config")) << help.out;
  EXPECT_TRUE(contains(help.out, "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.qf.native_host")) << help.out;
}

// --install writes the program, a manifest per family and the key of every
// browser that reads hosts on Windows, in a user's folder with any letters;
// --check reads them back through the registry and says the owner check is
// unavailable under wine; --uninstall leaves no key and no file.
TEST(WindowsHostTest, InstallRegistersInTheRegistryCheckReadsItAndUninstallLeavesNothing) {
  const PrefixFolder local = prefixFolder("LOCALAPPDATA");
  ASSERT_EQ(local.windows.substr(0, 3), "C:\\") << local.windows;
  const Environment env;
  const std::string installed = local.windows + "\\qf-native-host\\qf-native-host.exe";
  const std::string chromium = local.windows + "\\qf-native-host\\com.qf.native_host.chromium.json";
  const std::string firefox = local.windows + "\\qf-native-host\\com.qf.native_host.firefox.json";
  const struct {
    const char* key;
    std::string manifest;
  } keys[] = {
      {"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\com.qf.native_host", chromium},
      {"HKCU\\Software\\Chromium\\NativeMessagingHosts\\com.qf.native_host", chromium},
      {"HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.qf.native_host", chromium},
      {"HKCU\\Software\\Mozilla\\NativeMessagingHosts\\com.qf.native_host", firefox},
  };

  const Ran install = run({QF_WINDOWS_HOST, "--install", "--chrome-extension", "abcdefghijklmnopabcdefghijklmnop",
                           "--firefox-extension", "addon@example.org"},
                          env);
  ASSERT_TRUE(exitedCleanly(install.status)) << install.out;
  EXPECT_TRUE(contains(install.out, "installed " + installed)) << install.out;
  for (const auto& k : keys) {
    const Ran query = run({"reg", "query", k.key, "/ve"});
    EXPECT_TRUE(exitedCleanly(query.status)) << k.key;
    EXPECT_TRUE(contains(query.out, "REG_SZ    " + k.manifest)) << k.key << ": " << query.out;
  }
  std::ifstream manifest(local.linux + "/qf-native-host/com.qf.native_host.chromium.json");
  const std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
  const auto json = readJson(text);
  ASSERT_TRUE(json) << text;
  ASSERT_TRUE(json->find("path") && json->find("path")->asString());
  EXPECT_EQ(std::string(*json->find("path")->asString()), installed);

  FakeCompanion server;
  Environment checkEnv = env;
  checkEnv.emplace("QF_EXT_PORT", std::to_string(server.port()));
  const Ran check = run({QF_WINDOWS_HOST, "--check"}, checkEnv);
  EXPECT_TRUE(contains(check.out, "ok: runs " + installed + " for abcdefghijklmnopabcdefghijklmnop")) << check.out;
  EXPECT_TRUE(contains(check.out, "ok: runs " + installed + " for addon@example.org")) << check.out;
  EXPECT_TRUE(contains(check.out, "answering")) << check.out;
  EXPECT_TRUE(contains(check.out, "the companion's owner")) << check.out;
  EXPECT_TRUE(contains(check.out, "unavailable")) << check.out;
  {
    // The machine's policy forbids Chrome HKCU's hosts: the check says so,
    // and installs for the machine as administrator.
    const char* policy = "HKLM\\Software\\Policies\\Google\\Chrome";
    struct Removed {
      const char* key;
      ~Removed() { run({"reg", "delete", key, "/v", "NativeMessagingUserLevelHosts", "/f"}); }
    } removed{policy};
    ASSERT_TRUE(exitedCleanly(
        run({"reg", "add", policy, "/v", "NativeMessagingUserLevelHosts", "/t", "REG_DWORD", "/d", "0", "/f"}).status));
    const Ran forbidden = run({QF_WINDOWS_HOST, "--check"}, checkEnv);
    EXPECT_TRUE(contains(forbidden.out,
                         "chrome, chrome-beta, chrome-unstable: not read, since a policy "
                         "(NativeMessagingUserLevelHosts 0, in " +
                             std::string(policy) +
                             ") allows only HKLM's registration, and HKLM has "
                             "none; fix: in a Command Prompt run as "
                             "administrator: "))
        << forbidden.out;
    EXPECT_TRUE(contains(forbidden.out,
                         " --install --system --browser chrome --chrome-extension "
                         "abcdefghijklmnopabcdefghijklmnop\n"))
        << forbidden.out;
  }

  const Ran uninstall = run({QF_WINDOWS_HOST, "--uninstall"}, env);
  ASSERT_TRUE(exitedCleanly(uninstall.status)) << uninstall.out;
  for (const auto& k : keys) {
    const Ran query = run({"reg", "query", k.key});
    EXPECT_FALSE(exitedCleanly(query.status)) << k.key << " is still there";
  }
  EXPECT_FALSE(std::filesystem::exists(local.linux + "/qf-native-host")) << "the folder and what it held";
  const Ran after = run({QF_WINDOWS_HOST, "--check"}, env);
  EXPECT_TRUE(contains(after.out, "No browser has a manifest")) << after.out;
}

// Wine makes a file's access list from its Unix mode: a settings file, or a
// folder above it, that every user may write is ignored; the user's own is
// read, and a host started with none of the settings in its environment
// takes the companion's port from it.
TEST(WindowsHostTest, ASettingsFileOthersMayWriteIsIgnoredAndTheUsersOwnIsRead) {
  const PrefixFolder roaming = prefixFolder("APPDATA");
  const std::string folder = roaming.linux + "/qf-native-host";
  const std::string config = folder + "/config";
  ASSERT_FALSE(std::filesystem::exists(config)) << "a settings file of someone else's in the test prefix";
  FakeCompanion server;
  std::filesystem::create_directories(folder);
  std::ofstream(config) << "QF_EXT_PORT=" << server.port() << "\n";
  // Windows's fix: the entries of the file or folder its own, and Everyone
  // no more than reading them.
  const std::string windowsFolder = roaming.windows + "\\qf-native-host";
  const std::string windowsConfig = windowsFolder + "\\config";
  const struct {
    const char* what;
    std::string chmodded;
    mode_t mode;
    bool read;
    std::string fix = "";
  } cases[] = {
      {"the user's own", config, 0644, true},
      {"a file every user may write", config, 0666, false,
       "icacls " + windowsConfig + " /inheritance:d && icacls " + windowsConfig + " /grant:r *S-1-1-0:(RX)"},
      {"a folder every user may write", folder, 0777, false,
       "icacls " + windowsFolder + " /inheritance:d && icacls " + windowsFolder + " /grant:r *S-1-1-0:(OI)(CI)(RX)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(config.c_str(), 0644);
    ::chmod(folder.c_str(), 0755);
    ::chmod(c.chmodded.c_str(), c.mode);
    const Ran check = run({QF_WINDOWS_HOST, "--check"});
    EXPECT_EQ(contains(check.out, "IGNORED"), !c.read) << check.out;
    if (!c.read) {
      EXPECT_TRUE(contains(check.out, "writable by Everyone (S-1-1-0); fix: " + c.fix)) << check.out;
    }
  }
  ::chmod(folder.c_str(), 0755);
  ::chmod(config.c_str(), 0644);
  {
    HostProcess host({QF_WINE_RUN, QF_WINDOWS_HOST, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, {});
    ASSERT_TRUE(host.writeFrame(numberedMessage(7)));
    const auto reply = host.readFrame(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, numberedMessage(7));
  }
  std::filesystem::remove_all(folder);
}

// The settings check names Windows's accounts: the system's own is SYSTEM,
// and an account QF_EXT_SERVER_USER names is shown by name and SID however
// it was named; no word of Linux's.
TEST(WindowsHostTest, TheSettingsCheckNamesWindowsAccounts) {
  const testing::ClosedPort closed;
  const struct {
    const char* value;
    std::string inEffect;
  } cases[] = {
      {nullptr, "none: only yours and SYSTEM's servers are used"},
      {"S-1-5-18", "NT AUTHORITY\\SYSTEM (S-1-5-18)"},
      {"NT AUTHORITY\\NETWORK SERVICE", "NT AUTHORITY\\NETWORK SERVICE (S-1-5-20)"},
      {"no-such-account-of-qf", "none, since the value names no user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    Environment env{{"QF_EXT_PORT", std::to_string(closed.port())}};
    if (c.value) env.emplace("QF_EXT_SERVER_USER", c.value);
    const Ran check = run({QF_WINDOWS_HOST, "--check"}, env);
    const auto row = check.out.find("\nQF_EXT_SERVER_USER ");
    ASSERT_NE(row, std::string::npos) << check.out;
    const std::string line = check.out.substr(row + 1, check.out.find('\n', row + 1) - row - 1);
    EXPECT_TRUE(line.size() > c.inEffect.size() &&
                line.compare(line.size() - c.inEffect.size(), c.inEffect.size(), c.inEffect) == 0)
        << line;
    // (Wine's user has the Linux user's name, root here, in its folders' names.)
    for (const char* word : {"root's", "nor root", "uid ", "chmod", "sudo", "/etc/", "~/"}) {
      EXPECT_FALSE(contains(check.out, word)) << word << "\n" << check.out;
    }
  }
}

// The log, asked for by a file's path, gets a start line that says the owner
// check is unavailable here and a line per message, with sizes and no text.
TEST(WindowsHostTest, TheLogOptInWritesAStartLineAndALinePerMessageWithoutTheirText) {
  const WineFolder folder;
  FakeCompanion server;
  HostProcess host = startHost(server.port(), {{"QF_EXT_LOG", folder.windows("host.log")}});
  const std::string secret = R"({"secret":"do-not-log-me"})";
  ASSERT_TRUE(host.writeFrame(secret));
  ASSERT_TRUE(host.readFrame(60s));
  host.closeStdin();
  EXPECT_TRUE(exitedCleanly(host.wait(30s)));
  std::ifstream file(folder.linux("host.log"));
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(contains(log, " start version=")) << log;
  EXPECT_TRUE(contains(log, " owner-check=unavailable ")) << log;
  EXPECT_TRUE(contains(log, " in=" + std::to_string(secret.size()) + " ")) << log;
  EXPECT_TRUE(contains(log, "outcome=served")) << log;
  EXPECT_FALSE(contains(log, "do-not-log-me")) << log;
}

}  // namespace
}  // namespace qf
