// The settings part of --check: where each setting came from, what the host
// makes of it, and which files were read or ignored and why.
#include "host/install/settings_check.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_settings.h"
#include "support/as_user_not_root.h"
#include "support/check_table.h"
#include "support/host_process.h"
#include "support/other_user_server.h"
#include "support/tcp_peer.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::asUserNotRoot;
using testing::checkRow;
using testing::CheckRow;
using testing::HostProcess;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The row of the file at `path`.
std::optional<CheckRow> fileRow(const std::string& table, const std::string& path) {
  for (const auto& r : testing::checkRows(table)) {
    if (r.browser.find(" file") != std::string::npos && r.where == path) return r;
  }
  return std::nullopt;
}

// `text` with `mark` standing for `path`.
std::string withPath(std::string text, const std::string& mark, const std::string& path) {
  if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), path);
  return text;
}

TEST(SettingsCheckTest, ShowsWhereEachSettingComesFromAndCountsWhatKeepsOneFromWorking) {
  struct Shown {
    const char* setting;
    std::string from;  // "environment", "default", or "@user" / "@system" for the file's path
    std::string inEffect;
    std::string problem = "";  // a part of the one problem under the row
  };
  struct File {
    std::string text;
    mode_t mode = 0644;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> environment;
    std::optional<File> user, system;
    std::vector<Shown> rows;
    std::string userFileState;
    std::vector<std::string> userFileNotes;
    std::size_t problems;
  };
  const Case cases[] = {
      {"nothing set anywhere",
       {},
       std::nullopt,
       std::nullopt,
       {{"QF_EXT_HOST", "default", "127.0.0.1"},
        {"QF_EXT_PORT", "default", "8078"},
        {"QF_EXT_SERVER_USER", "default", "none: only yours and root's servers are used"},
        {"QF_EXT_LOG", "default", "off"},
        {"QF_EXT_WINDOW", "default", "1: one message at a time"}},
       "not there",
       {},
       0},
      {"the environment, then the user's file, then the system's",
       {{"QF_EXT_PORT", "9000"}},
       File{"QF_EXT_PORT=9001\nQF_EXT_HOST=::1\nQF_EXT_WINDOW=8\n"},
       File{"QF_EXT_HOST=elsewhere\nQF_EXT_SERVER_USER=root\n"},
       {{"QF_EXT_HOST", "@user", "\"::1\""},
        {"QF_EXT_PORT", "environment", "9000"},
        {"QF_EXT_SERVER_USER", "@system", "uid 0"},
        {"QF_EXT_LOG", "default", "off"},
        {"QF_EXT_WINDOW", "@user", "8 messages at a time"}},
       "read",
       {},
       0},
      {"an ignored file gives nothing",
       {},
       File{"QF_EXT_PORT=9001\n", 0646},
       File{"QF_EXT_PORT=9002\n"},
       {{"QF_EXT_PORT", "@system", "9002"}},
       "IGNORED",
       {"the file is writable by every user; fix: chmod o-w @user"},
       1},
      {"a log that cannot be opened",
       {{"QF_EXT_LOG", "host.log"}},
       std::nullopt,
       std::nullopt,
       {{"QF_EXT_LOG", "environment", "CANNOT OPEN", "not an absolute path"}},
       "not there",
       {},
       1},
      {"a log to stderr, which is off when the browser makes stderr the host's stdout",
       {{"QF_EXT_LOG", "stderr"}},
       std::nullopt,
       std::nullopt,
       {{"QF_EXT_LOG", "environment", "to stderr", "off whenever stderr is the host's own output"}},
       "not there",
       {},
       0},
      {"what is read but sets nothing is shown, and is no problem",
       {},
       File{"QF_EXT_PROT=9000\njunk\nQF_EXT_SERVER_USER=no-such-user-of-qf\n"},
       std::nullopt,
       {{"QF_EXT_SERVER_USER", "@user", "none, since the value names no user"}},
       "read",
       {"line 1: QF_EXT_PROT is no setting of this host; skipped", "line 2: not NAME=value; skipped"},
       0},
      {"a port or a window that cannot be read is a problem, fixed on its own line",
       {},
       File{"# the companion\nQF_EXT_PORT=1\nQF_EXT_PORT=90a0\nQF_EXT_WINDOW=65\n"},
       std::nullopt,
       {{"QF_EXT_PORT", "@user", "8078, since the value is no port",
         "QF_EXT_PORT is no port (0 to 65535, in decimal digits): the host uses 8078 instead; fix: sed -i "
         "'3s|.*|QF_EXT_PORT=PORT|' @user"},
        {"QF_EXT_WINDOW", "@user", "1: one message at a time, since the value is no window (1 to 64)",
         "the host serves one message at a time instead; fix: sed -i '4s|.*|QF_EXT_WINDOW=8|' @user"}},
       "read",
       {},
       2},
      {"a port in the environment that cannot be read",
       {{"QF_EXT_PORT", "80 80"}},
       std::nullopt,
       std::nullopt,
       {{"QF_EXT_PORT", "environment", "8078, since the value is no port",
         "; fix: export QF_EXT_PORT=PORT (or unset QF_EXT_PORT)"}},
       "not there",
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string user = folder.at("user/config");
    const std::string system = folder.at("system/config");
    if (c.user) folder.write("user/config", c.user->text, c.user->mode);
    if (c.system) folder.write("system/config", c.system->text, c.system->mode);
    const Settings settings = Settings::load(ProcessEnvironment(c.environment), {user, system});
    std::string out;
    EXPECT_EQ(checkSettings(settings, out), c.problems) << out;
    for (const Shown& s : c.rows) {
      const auto row = checkRow(out, s.setting);
      ASSERT_TRUE(row) << s.setting << "\n" << out;
      EXPECT_EQ(row->where, s.from == "@user" ? user : s.from == "@system" ? system : s.from) << out;
      EXPECT_EQ(row->state, s.inEffect) << out;
      if (s.problem.empty()) {
        EXPECT_TRUE(row->problems.empty()) << out;
      } else {
        EXPECT_TRUE(row->hasProblem(withPath(s.problem, "@user", user))) << out;
      }
    }
    const auto userFile = fileRow(out, user);
    ASSERT_TRUE(userFile) << out;
    EXPECT_EQ(userFile->state, c.userFileState) << out;
    std::vector<std::string> notes;
    for (const auto& n : c.userFileNotes) notes.push_back(withPath(n, "@user", user));
    EXPECT_EQ(userFile->problems, notes) << out;
    EXPECT_NE(out.find(c.problems == 0 ? "The settings are in order." : "with the settings."), std::string::npos)
        << out;
  }
}

// An ignored file's problem ends with the command that lets the host read
// it, made for what is wrong and for the step at fault: the file itself,
// where a link leads, a folder on the way or the link.
TEST(SettingsCheckTest, AnIgnoredFileEndsWithTheFixForTheStepAtFault) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const group* nogroup = ::getgrgid(kNogroup);
  const std::string nogroupName = nogroup != nullptr ? nogroup->gr_name : "gid 65534";
  const std::string generic = "; fix: keep the settings in a small regular file of yours at @/user/config";
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> make;  // makes user/config, or what stands there
    std::string problem;                          // @ stands for the folder's path
    bool needsRoot = false;                       // to give a file to another user
    bool notRoot = false;                         // run by a user who is not root, who cannot read everything
  };
  const auto chownNobody = [](const std::string& path) {
    if (::lchown(path.c_str(), kNobody, kNogroup) != 0) ADD_FAILURE() << "lchown " << path;
  };
  const Case cases[] = {
      {"a file every user can write", [](const TempFolder& f) { f.write("user/config", "", 0646); },
       "the file is writable by every user; fix: chmod o-w @/user/config"},
      {"a folder every user can write",
       [](const TempFolder& f) {
         f.write("user/config", "");
         ::chmod(f.at("user").c_str(), 0777);
       },
       "the folder @/user is writable by every user; fix: chmod o-w @/user"},
      {"a file a shared group can write",
       [](const TempFolder& f) {
         const std::string path = f.write("user/config", "", 0664);
         if (::chown(path.c_str(), ::geteuid(), kNogroup) != 0) ADD_FAILURE() << "chown";
       },
       "the file is writable by group " + nogroupName + "; fix: chmod g-w @/user/config", true},
      {"a file of another user", [&](const TempFolder& f) { chownNobody(f.write("user/config", "")); },
       "the file is owned by nobody (uid 65534), who is neither you nor root; fix: sudo chown -h \"$(id -un)\" "
       "@/user/config",
       true},
      {"a link of another user",
       [&](const TempFolder& f) {
         std::filesystem::create_directories(f.at("user"));
         std::filesystem::create_symlink(f.write("own/config", ""), f.at("user/config"));
         chownNobody(f.at("user/config"));
       },
       "the link @/user/config is owned by nobody (uid 65534), who is neither you nor root; fix: sudo chown -h "
       "\"$(id -un)\" @/user/config",
       true},
      {"a link to a file of another user, which is changed where it is",
       [&](const TempFolder& f) {
         std::filesystem::create_directories(f.at("user"));
         const std::string theirs = f.write("theirs/config", "");
         chownNobody(theirs);
         std::filesystem::create_symlink(theirs, f.at("user/config"));
       },
       "the file is owned by nobody (uid 65534), who is neither you nor root; fix: sudo chown -h \"$(id -un)\" "
       "@/theirs/config",
       true},
      {"a file too large",
       [](const TempFolder& f) { f.write("user/config", std::string(kMaxSettingsFileBytes + 1, '#')); },
       "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes" + generic},
      {"a folder in the file's place",
       [](const TempFolder& f) { std::filesystem::create_directories(f.at("user/config")); },
       "not a regular file" + generic},
      {"a file its user cannot read", [](const TempFolder& f) { f.write("user/config", "", 0200); },
       "cannot be read: Permission denied; fix: chmod u+r @/user/config", false, true},
      {"a folder its user cannot look into",
       [](const TempFolder& f) {
         f.write("user/config", "");
         ::chmod(f.at("user").c_str(), 0600);
       },
       "cannot be read: Permission denied; fix: chmod u+rx @/user", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempFolder folder;
    c.make(folder);
    const std::string user = folder.at("user/config");
    const auto look = [&] {
      std::string out;
      checkSettings(Settings::load(ProcessEnvironment({}), {user, folder.at("system/config")}), out);
      const auto row = fileRow(out, user);
      if (!row) return "no row for the file\n" + out;
      std::string text = row->state;
      for (const auto& p : row->problems) text += "\n" + p;
      return text;
    };
    const std::optional<std::string> seen = c.notRoot ? asUserNotRoot(folder, look) : look();
    ::chmod(folder.at("user").c_str(), 0755);  // for the folder's removal
    ASSERT_TRUE(seen) << "the check as nobody failed";
    std::string expected = "IGNORED\n" + c.problem;
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, folder.path());
    EXPECT_EQ(*seen, expected);
  }
}

// A log file the host would refuse is shown as such, with why: a second name
// in a folder others can write, or another user's link on the way to it.
TEST(SettingsCheckTest, ShowsWhyALogFileIsRefused) {
  struct Case {
    const char* what;
    std::function<std::string(const TempFolder&)> make;
    std::string why;
    bool needsRoot = false;
  };
  const auto sticky = [](const TempFolder& f) {
    std::filesystem::create_directories(f.at("tmp"));
    ::chmod(f.at("tmp").c_str(), 01777);
  };
  const Case cases[] = {
      {"a second name of another file of the user's",
       [sticky](const TempFolder& f) {
         sticky(f);
         if (::link(f.write("own/.profile", "", 0600).c_str(), f.at("tmp/log").c_str()) != 0) ADD_FAILURE() << "link";
         return f.at("tmp/log");
       },
       "2 names (hard links) in a folder others can write"},
      {"another user's link to a file of the user's",
       [sticky](const TempFolder& f) {
         sticky(f);
         const std::string link = f.at("tmp/log");
         std::filesystem::create_symlink(f.write("own/.profile", "", 0600), link);
         if (::lchown(link.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "lchown";
         return link;
       },
       "is owned by nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) ADD_FAILURE() << "needs root (CI runs every case)";
      continue;
    }
    TempFolder folder;
    const std::string path = c.make(folder);
    std::string out;
    EXPECT_EQ(checkSettings(Settings(ProcessEnvironment({{"QF_EXT_LOG", path}})), out), 1) << out;
    const auto row = checkRow(out, "QF_EXT_LOG");
    ASSERT_TRUE(row) << out;
    EXPECT_EQ(row->state, "CANNOT OPEN") << out;
    EXPECT_TRUE(row->hasProblem(c.why)) << out;
    EXPECT_EQ(fileText(folder.at("own/.profile")), "") << "written through";
  }
}

// A row for each setting of the host's table, in its order, and no other.
TEST(SettingsCheckTest, ShowsEverySettingOfTheTable) {
  std::string out;
  checkSettings(Settings(ProcessEnvironment({})), out);
  std::vector<std::string> shown;
  for (const auto& row : testing::checkRows(out)) {
    if (row.browser.find(" file") == std::string::npos) shown.push_back(row.browser);
  }
  std::vector<std::string> table;
  for (const HostSetting& setting : kHostSettings) table.emplace_back(setting.name);
  EXPECT_EQ(shown, table) << out;
}

std::string sourceText(const std::string& relative) {
  std::ifstream in(std::string(QF_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The README says the shipped configuration file lists each setting: so do
// it, the manual page and the README's own table, for every setting the check
// shows (the settings the host reads).
TEST(SettingsCheckTest, TheShippedFileTheManualPageAndTheReadmeNameEverySetting) {
  TempFolder folder;
  std::string out;
  checkSettings(Settings::load(ProcessEnvironment({}), {folder.at("none")}), out);
  const std::string config = sourceText("debian/system-config");
  const std::string manual = sourceText("debian/qf-native-host.1");
  const std::string readme = sourceText("README.md");
  ASSERT_FALSE(config.empty() || manual.empty() || readme.empty()) << "sources not found under " << QF_SOURCE_DIR;
  std::size_t settings = 0;
  for (const auto& row : testing::checkRows(out)) {
    if (row.browser.rfind("QF_EXT_", 0) != 0) continue;
    ++settings;
    EXPECT_NE(config.find("\n#" + row.browser + "="), std::string::npos) << row.browser << " in the shipped config";
    EXPECT_NE(manual.find(row.browser), std::string::npos) << row.browser << " in the manual page";
    EXPECT_NE(readme.find("| `" + row.browser + "` |"), std::string::npos) << row.browser << " in the README's table";
  }
  EXPECT_GE(settings, 5u) << out;  // the rows were found
}

// The installed host run by hand, as the README's troubleshooting starts: the
// settings it would use, and a file it would ignore.
TEST(SettingsCheckTest, CheckOptionShowsTheSettingsTheHostWouldUse) {
  TempFolder home;
  const testing::ClosedPort stopped;
  const std::string config =
      home.write(".config/qf-native-host/config", "QF_EXT_HOST=127.0.0.2\nQF_EXT_LOG=" + home.at("host.log") + "\n");
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QF_EXT_PORT", std::to_string(stopped.port())}};
  const std::string port = std::to_string(stopped.port());
  struct Case {
    mode_t folderMode;
    std::string hostFrom;
    std::string address;
    std::string fileState;
  };
  const Case cases[] = {
      {0755, config, "127.0.0.2:" + port, "read"},
      {0777, "default", "127.0.0.1:" + port, "IGNORED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileState);
    ::chmod(home.at(".config/qf-native-host").c_str(), c.folderMode);
    HostProcess host({kHostBinary, "--check"}, env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
    const auto out = host.readToEnd(30s);
    ASSERT_TRUE(out);
    const auto status = host.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1) << *out;  // at least the server does not answer
    const auto file = checkRow(*out, "user file");
    ASSERT_TRUE(file) << *out;
    EXPECT_EQ(file->where, config);
    EXPECT_EQ(file->state, c.fileState);
    if (c.fileState == "IGNORED") {
      EXPECT_EQ(file->problems, std::vector<std::string>{"the folder " + home.at(".config/qf-native-host") +
                                                         " is writable by every user; fix: chmod o-w " +
                                                         home.at(".config/qf-native-host")})
          << *out;
    }
    const auto hostRow = checkRow(*out, "QF_EXT_HOST");
    const auto portRow = checkRow(*out, "QF_EXT_PORT");
    ASSERT_TRUE(hostRow && portRow) << *out;
    EXPECT_EQ(hostRow->where, c.hostFrom);
    EXPECT_EQ(portRow->where, "environment");
    EXPECT_TRUE(checkRow(*out, "server", c.address)) << *out;
  }
}

}  // namespace
}  // namespace qf
