// Where the settings live and which one wins: the environment, then the
// user's file, then the system's, then the default; a file's value read
// exactly as the environment's.
#include "platform/process_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_settings.h"
#include "platform/log_destination.h"
#include "platform/window_setting.h"
#include "relay/relay_config.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;
using testing::TempFolder;

std::string databaseHome() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(SettingsTest, TheUsersFileThenTheSystems) {
  const std::string home = databaseHome();
  ASSERT_FALSE(home.empty()) << "this user has no home folder in the user database";
  struct Case {
    Variables variables;
    std::string userFile;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.config/qf-native-host/config"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/srv/conf"}}, "/srv/conf/qf-native-host/config"},
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "conf"}},
       "/home/ann/.config/qf-native-host/config"},  // relative: invalid
      {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}}, "/home/ann/.config/qf-native-host/config"},
      {{{"XDG_CONFIG_HOME", "/srv/conf"}}, "/srv/conf/qf-native-host/config"},
      // Without a usable HOME (as a portal or a proxy may start the host): the user database's.
      {{}, home + "/.config/qf-native-host/config"},
      {{{"HOME", ""}}, home + "/.config/qf-native-host/config"},
      {{{"HOME", "relative/home"}}, home + "/.config/qf-native-host/config"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.variables) shown += name + "=\"" + value + "\" ";
    EXPECT_EQ(settingsFilePaths(ProcessEnvironment(c.variables)),
              (std::vector<std::string>{c.userFile, "/etc/qf-native-host/config"}))
        << shown;
  }
}

TEST(SettingsTest, EachSettingComesFromTheEnvironmentThenTheUserFileThenTheSystemFile) {
  enum From { environment, user, system, byDefault };
  struct Case {
    std::optional<std::string> inEnvironment, inUserFile, inSystemFile;
    std::uint16_t port;
    From from;
    bool userFileIgnored = false;  // writable by every user
  };
  const Case cases[] = {
      {"1001", "1002", "1003", 1001, environment},
      {std::nullopt, "1002", "1003", 1002, user},
      {std::nullopt, std::nullopt, "1003", 1003, system},
      {std::nullopt, std::nullopt, std::nullopt, 8078, byDefault},
      {"1001", std::nullopt, "1003", 1001, environment},
      {"", "1002", "1003", 8078, environment},  // set but empty still wins, and is no port
      {std::nullopt, "x", "1003", 8078, user},  // an unreadable value is no reason to look further
      {std::nullopt, "1002", "1003", 1003, system, true},
      {std::nullopt, "1002", std::nullopt, 8078, byDefault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inEnvironment.value_or("-") << " " << c.inUserFile.value_or("-") << " "
                                      << c.inSystemFile.value_or("-") << (c.userFileIgnored ? " (ignored)" : ""));
    TempFolder folder;
    Variables variables;
    if (c.inEnvironment) variables["QF_EXT_PORT"] = *c.inEnvironment;
    // Each file also sets something of its own, read whatever else wins.
    folder.write("user/config",
                 "QF_EXT_HOST=user.example\n" + (c.inUserFile ? "QF_EXT_PORT=" + *c.inUserFile + "\n" : ""),
                 c.userFileIgnored ? 0646 : 0644);
    folder.write("system/config", c.inSystemFile ? "QF_EXT_PORT=" + *c.inSystemFile + "\n" : "");
    const Settings settings =
        Settings::load(ProcessEnvironment(variables), {folder.at("user/config"), folder.at("system/config")});
    EXPECT_EQ(readRelayConfig(settings).port, c.port);
    EXPECT_EQ(readRelayConfig(settings).host, c.userFileIgnored ? kDefaultHost : "user.example");
    const auto found = settings.find("QF_EXT_PORT");
    switch (c.from) {
      case environment:
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file, std::nullopt);
        break;
      case user:
      case system:
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file, c.from == user ? 0u : 1u);
        break;
      case byDefault: EXPECT_FALSE(found); break;
    }
  }
}

// What each reader makes of nothing at all is the default the table of
// settings (and so --check, --help and the README) gives it. A new setting in
// the table needs its reader here.
TEST(SettingsTest, EachReaderGivesTheTablesDefaultWhenNothingIsSet) {
  const Settings nothing(ProcessEnvironment(Variables{}));
  const RelayConfig config = readRelayConfig(nothing);
  std::vector<UserIdentity> ownAndRoot{currentUser()};
  if (currentUser() != systemUser()) ownAndRoot.push_back(systemUser());
  std::string logProblem;
  const int log = openLogDestination(nothing.value(kLogVariable), logProblem);
  std::map<std::string_view, std::string> read = {
      {kHostVariable, config.host},
      {kPortVariable, std::to_string(config.port)},
      {kServerUserVariable, config.trustedServerUsers == ownAndRoot ? "none" : "someone"},
      {kLogVariable, log < 0 && logProblem.empty() ? "off" : "on"},
      {kWindowVariable, std::to_string(windowFromSetting(nothing.value(kWindowVariable)))},
  };
  for (const HostSetting& setting : kHostSettings) {
    EXPECT_EQ(read[setting.name], setting.defaultValue) << setting.name;
  }
  EXPECT_EQ(read.size(), std::size(kHostSettings)) << "a setting read here is missing from the table";
  const auto window = std::find_if(std::begin(kHostSettings), std::end(kHostSettings),
                                   [](const HostSetting& s) { return s.name == kWindowVariable; });
  ASSERT_NE(window, std::end(kHostSettings));
  EXPECT_NE(window->reading.find("1 to " + std::to_string(kMaxWindow)), std::string_view::npos) << window->reading;
}

// The same text as an environment variable's value and as a file's: the same
// host, port and trusted users. (A value cannot hold a line feed in a file.)
TEST(SettingsTest, AFilesValueIsReadExactlyAsTheEnvironmentsIs) {
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"QF_EXT_HOST", ""},
      {"QF_EXT_HOST", " localhost "},
      {"QF_EXT_HOST", "\tcompanion.local"},
      {"QF_EXT_HOST", "\"localhost\""},  // quotes are part of the value
      {"QF_EXT_HOST", "::1"},
      {"QF_EXT_HOST", "a=b"},
      {"QF_EXT_PORT", "9000"},
      {"QF_EXT_PORT", "+9000"},
      {"QF_EXT_PORT", "0009000"},
      {"QF_EXT_PORT", "65535"},
      {"QF_EXT_PORT", "65536"},
      {"QF_EXT_PORT", "70000"},
      {"QF_EXT_PORT", "99999999999999999999"},
      {"QF_EXT_PORT", "-000"},
      {"QF_EXT_PORT", "-1"},
      {"QF_EXT_PORT", ""},
      {"QF_EXT_PORT", " 9000"},
      {"QF_EXT_PORT", "9000 "},
      {"QF_EXT_PORT", "9000 # the companion"},
      {"QF_EXT_PORT", "\"9000\""},
      {"QF_EXT_PORT", "90a0"},
      {"QF_EXT_SERVER_USER", "root"},
      {"QF_EXT_SERVER_USER", "4242"},
      {"QF_EXT_SERVER_USER", "no-such-user-of-qf"},
      {"QF_EXT_SERVER_USER", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    TempFolder folder;
    const std::string file = folder.write("config", std::string(c.name) + "=" + c.value + "\n");
    const RelayConfig fromEnvironment = readRelayConfig(ProcessEnvironment(Variables{{c.name, c.value}}));
    const RelayConfig fromFile = readRelayConfig(Settings::load(ProcessEnvironment({}), {file}));
    EXPECT_EQ(fromFile.host, fromEnvironment.host);
    EXPECT_EQ(fromFile.port, fromEnvironment.port);
    EXPECT_EQ(fromFile.trustedServerUsers, fromEnvironment.trustedServerUsers);
  }
}

}  // namespace
}  // namespace qf
