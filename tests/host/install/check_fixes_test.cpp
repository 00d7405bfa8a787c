// The commands the check proposes, in each system's words, made from
// made-up faults and installs: the same on Linux and under wine.
#include "host/install/check_fixes.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

using Kind = TrustFault::Kind;
using Step = TrustFault::Step;
constexpr auto posix = HostSystem::posix;
constexpr auto windows = HostSystem::windows;

// The fix for an ignored settings file comes from what is wrong, with which
// step, and whether this user owns that step: each system's own commands,
// the Windows ones naming accounts by SID, as administrator where the user
// owns nothing to change.
TEST(CheckFixesTest, AnIgnoredSettingsFileGetsItsSystemsCommandForTheStepAtFault) {
  const UserIdentity self("S-1-5-21-1-2-3-1001");
  const UserIdentity everyone("S-1-1-0");
  const UserIdentity users("S-1-5-32-545");
  const std::string config = "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\qf-native-host\\config";
  const std::string folder = "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\qf-native-host";
  const std::string spaced = "C:\\Program Data\\qf-native-host";
  const std::string admin = "in a Command Prompt run as administrator: ";
  const std::string generic = "keep the settings in a small regular file of yours at " + config;
  const struct {
    const char* what;
    HostSystem system;
    TrustFault fault;
    bool owned;
    std::string fix;
  } cases[] = {
      {"Linux: a file every user may write",
       posix,
       {Kind::everyoneWrite, Step::file, "/h/c", 0, {}},
       true,
       "chmod o-w /h/c"},
      {"Linux: a folder of root's a group may write",
       posix,
       {Kind::groupWrite, Step::folder, "/etc/q", 0, {}},
       false,
       "sudo chmod g-w /etc/q"},
      {"Linux: another owner",
       posix,
       {Kind::otherOwner, Step::link, "/h/c", 0, {}},
       false,
       "sudo chown -h \"$(id -un)\" /h/c"},
      {"Linux: a folder that cannot be looked into",
       posix,
       {Kind::unreadable, Step::folder, "/h", EACCES, {}},
       true,
       "chmod u+rx /h"},
      {"Windows: the file Everyone may write",
       windows,
       {Kind::everyoneWrite, Step::file, config, 0, everyone},
       true,
       "icacls " + config + " /inheritance:d && icacls " + config + " /grant:r *S-1-1-0:(RX)"},
      {"Windows: a folder Users may change, owned by the system",
       windows,
       {Kind::aclWrite, Step::folder, spaced, 0, users},
       false,
       admin + "icacls \"" + spaced + "\" /inheritance:d && icacls \"" + spaced +
           "\" /grant:r *S-1-5-32-545:(OI)(CI)(RX)"},
      {"Windows: no access list at all",
       windows,
       {Kind::aclWrite, Step::file, config, 0, {}},
       true,
       "icacls " + config + " /reset"},
      {"Windows: another account's folder",
       windows,
       {Kind::otherOwner, Step::folder, folder, 0, UserIdentity("S-1-5-21-9")},
       false,
       admin + "icacls " + folder + " /setowner *S-1-5-21-1-2-3-1001"},
      {"Windows: a folder this user may not open",
       windows,
       {Kind::unreadable, Step::folder, folder, 5, {}},
       false,
       admin + "icacls " + folder + " /grant *S-1-5-21-1-2-3-1001:(RX)"},
      {"Windows: the user's own file it may not read",
       windows,
       {Kind::unreadable, Step::file, config, 5, {}},
       true,
       "icacls " + config + " /grant *S-1-5-21-1-2-3-1001:(R)"},
      {"Windows: another error", windows, {Kind::unreadable, Step::file, config, 32, {}}, true, generic},
      {"Windows: too large", windows, {Kind::tooLarge, Step::file, config, 0, {}}, true, generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingsFileFix(c.system == windows ? config : "/h/c", c.fault, c.owned, self, c.system), c.fix)
        << c.what;
  }
}

// A setting's fix: its line in the file, the environment, or a line added
// to the user's file; quoted for the system's command line.
TEST(CheckFixesTest, ASettingIsSetInEachSystemsWords) {
  const std::string roaming = "C:\\Users\\A B\\AppData\\Roaming\\qf-native-host\\config";
  const struct {
    const char* what;
    std::string fix;
    std::string expected;
  } cases[] = {
      {"Linux: a line", settingLineFix("/h/c", 3, "QF_EXT_PORT=PORT", posix), "sed -i '3s|.*|QF_EXT_PORT=PORT|' /h/c"},
      {"Windows: a line", settingLineFix(roaming, 3, "QF_EXT_PORT=PORT", windows),
       "notepad \"" + roaming + "\", and make line 3 QF_EXT_PORT=PORT"},
      {"Linux: the environment", environmentFix("QF_EXT_PORT", "PORT", posix),
       "export QF_EXT_PORT=PORT (or unset QF_EXT_PORT)"},
      {"Windows: the environment", environmentFix("QF_EXT_WINDOW", "8", windows),
       "setx QF_EXT_WINDOW 8, then start the browser again (or remove QF_EXT_WINDOW from your environment "
       "variables)"},
      {"Linux: a line added", addSettingFix("", "QF_EXT_PORT=PORT", posix),
       "echo QF_EXT_PORT=PORT >> ~/.config/qf-native-host/config"},
      {"Windows: a line added, ending in a digit", addSettingFix(roaming, "QF_EXT_PORT=8079", windows),
       ">>\"" + roaming + "\" echo QF_EXT_PORT=8079"},
      {"Windows: an account with a space and an ampersand",
       addSettingFix("", "QF_EXT_SERVER_USER=NT AUTHORITY\\A&B", windows),
       ">>\"%APPDATA%\\qf-native-host\\config\" echo QF_EXT_SERVER_USER=NT AUTHORITY\\A^&B"},
      {"Windows: a plain word", commandQuoted("C:\\qf\\qf-native-host.exe", windows), "C:\\qf\\qf-native-host.exe"},
      {"Windows: a folder ending in a backslash", commandQuoted("C:\\My Folder\\", windows), "\"C:\\My Folder\\\\\""},
      {"Linux: a quote", commandQuoted("it's", posix), "'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fix, c.expected) << c.what;
}

// Windows's installs: --install run by the checking program (HKCU), the
// same as administrator for HKLM, and the .msi's repair for what the .msi
// put in place, told by its folder (in any case of letters).
TEST(CheckFixesTest, WindowsInstallsAreTheHostsOwnOrTheInstallersRepair) {
  const std::string checker = "C:\\Users\\Zo\xc3\xab\\Downloads\\qf\\qf-native-host.exe";
  const std::string spaced = "C:\\Program Files\\qf\\qf-native-host.exe";
  const std::string local = "C:\\Users\\z\\AppData\\Local\\qf-native-host";
  const MsiInstall msi{local + "\\", "{5AF4AC80-67CE-4A8E-9571-51989866DEA1}"};
  const std::string repair = "msiexec /fa {5AF4AC80-67CE-4A8E-9571-51989866DEA1}";
  const std::string admin = "in a Command Prompt run as administrator: ";
  const auto at = [](ManifestScope scope, std::string file) {
    return ManifestLocation{{"chrome", "chrome-beta"}, BrowserFamily::chromium, scope, std::move(file), ""};
  };
  const std::vector<std::string> ids = {"abcdefghijklmnopabcdefghijklmnop"};
  const struct {
    const char* what;
    CheckFixes fixes;
    ManifestLocation location;
    std::string named;
    std::string reinstall;
    std::string first;
  } cases[] = {
      {"the user's own install", CheckFixes(checker, windows), at(ManifestScope::user, local + "\\m.json"), "",
       checker + " --install --browser chrome --chrome-extension ID",
       checker + " --install --chrome-extension ID --firefox-extension ID"},
      {"the machine's, by a checker with a space", CheckFixes(spaced, windows),
       at(ManifestScope::system, "C:\\ProgramData\\qf-native-host\\m.json"), "C:\\x.exe",
       admin + "\"" + spaced + "\" --install --system --browser chrome --chrome-extension ID",
       "\"" + spaced + "\" --install --chrome-extension ID --firefox-extension ID"},
      {"a manifest in the installer's folder", CheckFixes(checker, windows, msi),
       at(ManifestScope::user, "c:\\users\\Z\\appdata\\local\\qf-native-host\\m.json"), "", repair, repair},
      {"a manifest elsewhere naming the installer's program", CheckFixes(checker, windows, msi),
       at(ManifestScope::user, "C:\\elsewhere\\m.json"), local + "\\qf-native-host.exe", repair, repair},
      {"a manifest of the user's own beside the installer's", CheckFixes(checker, windows, msi),
       at(ManifestScope::user, "C:\\elsewhere\\m.json"), "C:\\elsewhere\\qf-native-host.exe",
       checker + " --install --browser chrome --chrome-extension ID", repair},
      {"no program of its own known", CheckFixes("", windows), at(ManifestScope::user, "C:\\m.json"), "",
       "qf-native-host.exe --install --browser chrome --chrome-extension ID",
       "qf-native-host.exe --install --chrome-extension ID --firefox-extension ID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fixes.reinstall(c.location, c.named, {}), c.reinstall) << c.what;
    EXPECT_EQ(c.fixes.firstInstall(), c.first) << c.what;
  }
  EXPECT_EQ(CheckFixes(checker, windows, msi).systemInstall("edge", BrowserFamily::chromium, ids),
            admin + checker + " --install --system --browser edge --chrome-extension abcdefghijklmnopabcdefghijklmnop");
  // Linux knows no .msi, and keeps its own words.
  EXPECT_EQ(CheckFixes("/opt/qf/qf-native-host", posix, msi).firstInstall(),
            "/opt/qf/qf-native-host --install --chrome-extension ID --firefox-extension ID");
  EXPECT_EQ(CheckFixes("/opt/qf/qf-native-host", posix).systemInstall("edge", BrowserFamily::chromium, {}),
            "sudo /opt/qf/qf-native-host --install --system --browser edge --chrome-extension ID");
}

}  // namespace
}  // namespace qf
