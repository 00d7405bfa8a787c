// The browsers' part of the install check on a machine in a scratch folder:
// shared system folders, which manifest a browser uses, the program a
// manifest names, folders that cannot be looked into, browsers in sandboxes
// (snaps, Flatpak apps), and the command that fixes each problem.
#include "host/install/browser_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "browser_check_shown.h"
#include "host/install/check_fixes.h"
#include "host/install/flatpak_wrapper.h"
#include "scratch_machine.h"
#include "support/as_user_not_root.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::asUserNotRoot;
using testing::scratchMachine;
using testing::shown;
using testing::TempFolder;

constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kChecker = "/opt/qf/bin/qf-native-host";

class BrowserCheckTest : public ::testing::Test {
 protected:
  BrowserCheckTest() {
    setup.machine = scratchMachine(folder);
    setup.checker = kChecker;
    setup.version = "1.0.0";
    // A program answers as `answers` says, or as no host at all; each is
    // asked once a check.
    setup.identify = [this](const std::string& program) {
      ++asked[program];
      const auto at = answers.find(program);
      if (at != answers.end()) return at->second;
      HostIdentity none;
      none.problem = "it is no qf-native-host: asked --version, it said nothing";
      return none;
    };
    folder.write("home/.local/bin/qf-native-host", "#!/bin/sh\n", 0755);
    answers[host] = {true, "1.0.0", ""};
  }

  std::string manifest(const std::string& path, const char* key = "allowed_origins",
                       const std::string& entry = std::string("chrome-extension://") + kId + "/") const {
    return R"({"name":"com.qf.native_host","description":"qf","path":")" + path + R"(","type":"stdio",")" + key +
           R"(":[")" + entry + "\"]}";
  }
  std::string firefoxManifest(const std::string& path) const { return manifest(path, "allowed_extensions", "@qf"); }

  // The rows of `browser` whose "where" is `where`.
  std::vector<CheckRow> rowsOf(const BrowserCheck& check, const std::string& browser, const std::string& where) const {
    std::vector<CheckRow> found;
    for (const auto& r : check.rows) {
      if (r.name == browser && r.where == where) found.push_back(r);
    }
    return found;
  }
  const CheckRow* rowFor(const BrowserCheck& check, const std::string& file) const {
    for (const auto& r : check.rows) {
      if (r.what == file) return &r;
    }
    return nullptr;
  }

  static bool holds(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempFolder folder;
  BrowserCheckSetup setup;
  std::map<std::string, HostIdentity> answers;
  std::map<std::string, int> asked;
  const std::string host = folder.at("home/.local/bin/qf-native-host");
};

TEST_F(BrowserCheckTest, ChromesChannelsShareOneSystemManifestShownOnce) {
  const std::string file =
      folder.write("root/etc/opt/chrome/native-messaging-hosts/com.qf.native_host.json", manifest(host));
  const BrowserCheck check = checkBrowsers(setup);
  const auto rows = rowsOf(check, "chrome,chrome-beta,chrome-unstable", "system");
  ASSERT_EQ(rows.size(), 1u) << shown(check);
  EXPECT_EQ(rows[0].what, file);
  EXPECT_EQ(rows[0].state, "ok: runs " + host + " for " + kId);
  EXPECT_TRUE(rows[0].notes.empty()) << shown(check);
  for (const char* channel : {"chrome", "chrome-beta", "chrome-unstable"}) {
    EXPECT_TRUE(rowsOf(check, channel, "-").empty()) << channel << " is not 'not installed'\n" << shown(check);
  }
  EXPECT_EQ(check.problems, 0u);
  EXPECT_TRUE(check.anyManifest);
  EXPECT_EQ(asked[host], 1) << "one program, asked once";
}

TEST_F(BrowserCheckTest, EachBrowserOfTheTableHasItsUserFolder) {
  struct Case {
    const char* browser;
    const char* relative;
    const char* key;
    std::string entry;
  };
  const Case cases[] = {
      {"chrome-beta", "home/.config/google-chrome-beta/NativeMessagingHosts", "allowed_origins",
       std::string("chrome-extension://") + kId + "/"},
      {"chrome-unstable", "home/.config/google-chrome-unstable/NativeMessagingHosts", "allowed_origins",
       std::string("chrome-extension://") + kId + "/"},
      {"vivaldi", "home/.config/vivaldi/NativeMessagingHosts", "allowed_origins",
       std::string("chrome-extension://") + kId + "/"},
      {"librewolf", "home/.librewolf/native-messaging-hosts", "allowed_extensions", "@qf"},
  };
  for (const Case& c : cases) {
    const std::string file =
        folder.write(std::string(c.relative) + "/com.qf.native_host.json", manifest(host, c.key, c.entry));
    const BrowserCheck check = checkBrowsers(setup);
    const auto rows = rowsOf(check, c.browser, "user");
    ASSERT_EQ(rows.size(), 1u) << c.browser << "\n" << shown(check);
    EXPECT_EQ(rows[0].what, file) << c.browser;
    EXPECT_EQ(rows[0].state.substr(0, 3), "ok:") << c.browser << "\n" << shown(check);
  }
}

// A file can be there and executable and still be another program, which the
// browser would start in vain: only one that answers as a qf-native-host is.
TEST_F(BrowserCheckTest, TheProgramAManifestNamesMustBeAQfNativeHost) {
  struct Case {
    const char* what;
    HostIdentity answer;
    std::string problem;  // empty: ok
    std::string note;
  };
  const Case cases[] = {
      {"this host", {true, "1.0.0", ""}, "", ""},
      {"an older host", {true, "0.9.1", ""}, "", "is qf-native-host 0.9.1; this check's is 1.0.0"},
      {"another program",
       {false, "", "it is no qf-native-host: asked --version, it said 'cat (GNU coreutils) 9.1'"},
       "it said 'cat (GNU coreutils) 9.1'",
       ""},
      {"a program that never answers",
       {false, "", "it is no qf-native-host: asked --version, it did not answer"},
       "did not answer",
       ""},
  };
  const std::string program = folder.write("bin/cat", "", 0755);
  const std::string file =
      folder.write("home/.mozilla/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(program));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers[program] = c.answer;
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* row = rowFor(check, file);
    ASSERT_TRUE(row) << shown(check);
    if (c.problem.empty()) {
      EXPECT_EQ(row->state, "ok: runs " + program + " for @qf") << shown(check);
      EXPECT_EQ(check.problems, 0u) << shown(check);
    } else {
      EXPECT_EQ(row->state, "BROKEN") << shown(check);
      ASSERT_EQ(row->problems.size(), 1u) << shown(check);
      EXPECT_EQ(row->problems[0].rfind(program + ": it is no qf-native-host: asked --version, ", 0), 0u)
          << shown(check);
      EXPECT_NE(row->problems[0].find(c.problem), std::string::npos) << shown(check);
      EXPECT_EQ(check.problems, 1u);
    }
    EXPECT_EQ(c.note.empty(), row->notes.empty()) << shown(check);
    if (!c.note.empty()) {
      EXPECT_TRUE(holds(row->notes, c.note)) << shown(check);
    }
  }
}

// A browser reads the user's folder first and the system's after, so the
// user's manifest hides the package's; a managed policy can keep a browser of
// the Chromium family to the system's folders, hiding the user's instead.
TEST_F(BrowserCheckTest, SaysWhichOfTwoManifestsABrowserUses) {
  const std::string chromiumUser =
      folder.write("home/.config/chromium/NativeMessagingHosts/com.qf.native_host.json", manifest(host));
  const std::string chromiumSystem =
      folder.write("root/etc/chromium/native-messaging-hosts/com.qf.native_host.json", manifest(host));
  const std::string firefoxUser =
      folder.write("home/.mozilla/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(host));
  const std::string firefoxSystem =
      folder.write("root/usr/lib/mozilla/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(host));
  {
    const BrowserCheck check = checkBrowsers(setup);
    for (const auto& [user, system, browser] :
         {std::tuple{chromiumUser, chromiumSystem, "chromium"}, std::tuple{firefoxUser, firefoxSystem, "firefox"}}) {
      const CheckRow* used = rowFor(check, user);
      const CheckRow* hidden = rowFor(check, system);
      ASSERT_TRUE(used && hidden) << shown(check);
      EXPECT_TRUE(holds(used->notes, std::string(browser) + " uses this one, found before " + system)) << shown(check);
      EXPECT_TRUE(holds(hidden->notes, std::string(browser) + " does not use it: it finds " + user + " first"))
          << shown(check);
    }
    EXPECT_EQ(check.problems, 0u) << shown(check);
  }

  // A policy file among others in Chromium's managed folder.
  folder.write("root/etc/chromium/policies/managed/other.json", R"({"HomepageLocation":"x"})");
  const std::string policy =
      folder.write("root/etc/chromium/policies/managed/hosts.json", R"({"NativeMessagingUserLevelHosts": false})");
  {
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* user = rowFor(check, chromiumUser);
    const CheckRow* system = rowFor(check, chromiumSystem);
    ASSERT_TRUE(user && system) << shown(check);
    EXPECT_TRUE(holds(user->notes, "chromium does not read it: a policy (NativeMessagingUserLevelHosts false, in " +
                                       policy + ") keeps chromium to the system's folders; it uses " + chromiumSystem))
        << shown(check);
    EXPECT_TRUE(system->notes.empty()) << shown(check);
    EXPECT_EQ(check.problems, 0u) << shown(check);
  }

  // With no system manifest, nothing is left for it: a problem, fixed by a system install.
  ASSERT_EQ(::unlink(chromiumSystem.c_str()), 0);
  const BrowserCheck check = checkBrowsers(setup);
  const CheckRow* user = rowFor(check, chromiumUser);
  ASSERT_TRUE(user) << shown(check);
  ASSERT_EQ(user->problems.size(), 1u) << shown(check);
  EXPECT_NE(user->problems[0].find("where it finds no manifest"), std::string::npos) << shown(check);
  EXPECT_NE(user->problems[0].find(std::string(kFixMark) + "sudo " + kChecker +
                                   " --install --system --browser chromium --chrome-extension ID"),
            std::string::npos)
      << shown(check);
}

// Every problem ends with the command that puts it right, for the way the
// host was installed: the package's own reinstall for its manifests, the
// host's --install (run with the checking binary) for the rest.
TEST_F(BrowserCheckTest, EveryProblemEndsWithTheCommandThatFixesIt) {
  struct Case {
    const char* what;
    std::string checker;
    std::string file;  // relative
    std::string text;
    std::string fix;
  };
  const std::string missing = folder.at("gone/qf-native-host");
  const Case cases[] = {
      {"a user manifest that is no JSON", kChecker, "home/.mozilla/native-messaging-hosts/com.qf.native_host.json",
       "{\"name\":", std::string(kChecker) + " --install --browser firefox --firefox-extension ID"},
      {"a user manifest whose binary is gone, its ids kept", kChecker,
       "home/.config/chromium/NativeMessagingHosts/com.qf.native_host.json", manifest(missing),
       std::string(kChecker) + " --install --browser chromium --chrome-extension " + kId},
      {"the package's manifest", kChecker, "root/usr/lib/mozilla/native-messaging-hosts/com.qf.native_host.json",
       R"({"name":"com.qf.native_host","description":"qf","path":")" + std::string(kPackageBinary) +
           R"(","type":"stdio","allowed_extensions":[]})",
       "sudo apt install --reinstall qf-native-host"},
      {"a system manifest of a system install", kChecker,
       "root/etc/chromium/native-messaging-hosts/com.qf.native_host.json", manifest(missing),
       std::string("sudo ") + kChecker + " --install --system --browser chromium --chrome-extension " + kId},
      {"a checker with a space in its path", "/opt/my qf/qf-native-host",
       "home/.librewolf/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(missing),
       "'/opt/my qf/qf-native-host' --install --browser librewolf --firefox-extension @qf"},
      {"the package's binary checking a manifest of a user's own install", kPackageBinary,
       "home/.librewolf/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(missing),
       "qf-native-host --install --browser librewolf --firefox-extension @qf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder machine;
    setup.machine = scratchMachine(machine);
    setup.checker = c.checker;
    const std::string file = machine.write(c.file, c.text);
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* row = rowFor(check, file);
    ASSERT_TRUE(row) << shown(check);
    ASSERT_FALSE(row->problems.empty()) << shown(check);
    for (const auto& problem : row->problems) {
      const std::string tail = std::string(kFixMark) + c.fix;
      EXPECT_TRUE(problem.size() > tail.size() && problem.compare(problem.size() - tail.size(), tail.size(), tail) == 0)
          << problem;
    }
  }
}

// As the browser: a folder it cannot look into hides whatever is inside.
// The check says which folder, rather than "not installed". Root looks into
// every folder, so as root the check runs in a child that is nobody.
TEST_F(BrowserCheckTest, AFolderThatCannotBeLookedIntoIsBlamedByName) {
  const std::string file =
      folder.write("home/.config/chromium/NativeMessagingHosts/com.qf.native_host.json", manifest(host));
  const std::string blocked = folder.at("home/.config/chromium");
  ASSERT_EQ(::chmod(blocked.c_str(), 0600), 0);

  // The row's state and its problem, as this user or nobody sees them.
  auto look = [&]() -> std::string {
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* row = rowFor(check, file);
    if (row == nullptr) return "no row\n" + shown(check);
    return row->state + "\n" + (row->problems.empty() ? "" : row->problems[0]);
  };
  const std::optional<std::string> seen = asUserNotRoot(folder, look);
  ::chmod(blocked.c_str(), 0755);
  ASSERT_TRUE(seen) << "the check as nobody failed";
  EXPECT_EQ(*seen, "FOLDER UNREADABLE\ncannot look into the folder " + blocked +
                       " (Permission denied): the browser cannot find a manifest there" + std::string(kFixMark) +
                       "chmod u+rx " + blocked);
}

TEST_F(BrowserCheckTest, SnapsAreToldByTheirInstallationAndReportedForWhatTheyCanDo) {
  folder.write("home/.mozilla/native-messaging-hosts/com.qf.native_host.json", firefoxManifest(host));
  // Run once by this user, no longer installed: no snap.
  folder.write("home/snap/chromium/common/x", "");
  {
    const BrowserCheck check = checkBrowsers(setup);
    EXPECT_TRUE(rowsOf(check, "chromium", "snap").empty()) << shown(check);
    EXPECT_EQ(check.problems, 0u) << shown(check);
  }
  std::filesystem::create_directories(folder.at("root/snap/firefox/current"));
  std::filesystem::create_directories(folder.at("root/snap/chromium/2897"));
  const BrowserCheck check = checkBrowsers(setup);

  const auto firefox = rowsOf(check, "firefox", "snap");
  ASSERT_EQ(firefox.size(), 1u) << shown(check);
  EXPECT_NE(firefox[0].state.find("desktop portal"), std::string::npos) << firefox[0].state;
  EXPECT_NE(firefox[0].state.find("configuration file"), std::string::npos) << firefox[0].state;
  EXPECT_TRUE(firefox[0].problems.empty());

  const auto chromium = rowsOf(check, "chromium", "snap");
  ASSERT_EQ(chromium.size(), 1u) << shown(check);
  EXPECT_EQ(chromium[0].state, "CANNOT START HOSTS");
  ASSERT_EQ(chromium[0].problems.size(), 1u);
  EXPECT_NE(chromium[0].problems[0].find("cannot start native-messaging hosts"), std::string::npos);
  EXPECT_NE(chromium[0].problems[0].find(std::string(kFixMark) + "sudo apt install chromium, or with its Flatpak " +
                                         kChecker + " --install --flatpak org.chromium.Chromium --chrome-extension ID"),
            std::string::npos)
      << chromium[0].problems[0];
  EXPECT_EQ(check.problems, 1u) << shown(check);
}

// A Flatpak Chromium with a manifest of install's, its wrapper, and the
// permission given (or not) in each of the places Flatpak reads it from.
TEST_F(BrowserCheckTest, AFlatpakBrowserNeedsItsWrapperItsHostAndThePermission) {
  const std::string metadata = "home/.local/share/flatpak/app/org.chromium.Chromium/current/active/metadata";
  const std::string userOverride = "home/.local/share/flatpak/overrides/org.chromium.Chromium";
  const std::string systemOverride = "root/var/lib/flatpak/overrides/org.chromium.Chromium";
  const std::string talk = "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n";
  const std::string none = "[Context]\nshared=network;\n\n[Session Bus Policy]\norg.freedesktop.Flatpak=none\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, text
    bool hostThere;
    bool hostAnswers;
    std::string problem;  // empty: ok
  };
  const Case cases[] = {
      {"granted by the user's override", {{userOverride, talk}}, true, true, ""},
      {"granted by the system's override", {{systemOverride, talk}}, true, true, ""},
      {"granted in the app's metadata", {{metadata, "[Application]\nname=x\n\n" + talk}}, true, true, ""},
      {"not granted anywhere", {}, true, true, "may not start programs outside its sandbox"},
      {"granted by the system, taken back by the user",
       {{systemOverride, talk}, {userOverride, none}},
       true,
       true,
       "fix: flatpak override --user --talk-name=org.freedesktop.Flatpak org.chromium.Chromium"},
      {"a grant in another section does not count",
       {{userOverride, "[Context]\norg.freedesktop.Flatpak=talk\n"}},
       true,
       true,
       "may not start programs"},
      {"the host behind the wrapper is gone", {{userOverride, talk}}, false, true, "which does not exist"},
      {"the host behind the wrapper is another program", {{userOverride, talk}}, true, false, "is no qf-native-host"},
  };
  for (const Case& c : cases) {
    TempFolder machine;
    BrowserCheckSetup here = setup;
    here.machine = scratchMachine(machine);
    const std::string hostHere = machine.at("home/.local/bin/qf-native-host");
    if (c.hostThere) machine.write("home/.local/bin/qf-native-host", "#!/bin/sh\n", 0755);
    if (c.hostAnswers) answers[hostHere] = {true, "1.0.0", ""};
    const std::string wrapperHere = flatpakWrapperFile(machine.at("home/.var/app/org.chromium.Chromium"));
    machine.write(wrapperHere.substr(machine.path().size() + 1), flatpakWrapperText(hostHere, "org.chromium.Chromium"),
                  0755);
    const std::string file = machine.write(
        "home/.var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/com.qf.native_host.json",
        manifest(wrapperHere));
    for (const auto& [relative, text] : c.files) machine.write(relative, text);

    const BrowserCheck check = checkBrowsers(here);
    const auto rows = rowsOf(check, "chromium", "flatpak");
    ASSERT_EQ(rows.size(), 1u) << c.what << "\n" << shown(check);
    EXPECT_EQ(rows[0].what, file);
    if (c.problem.empty()) {
      EXPECT_EQ(rows[0].state, "ok through flatpak-spawn: runs " + hostHere + " outside the sandbox for " + kId)
          << c.what << "\n"
          << shown(check);
      EXPECT_EQ(check.problems, 0u) << c.what;
    } else {
      EXPECT_EQ(rows[0].state, "BROKEN") << c.what;
      ASSERT_FALSE(rows[0].problems.empty()) << c.what;
      EXPECT_NE(rows[0].problems[0].find(c.problem), std::string::npos) << c.what << "\n" << shown(check);
      EXPECT_NE(rows[0].problems[0].find(kFixMark), std::string::npos) << c.what << "\n" << shown(check);
      EXPECT_GE(check.problems, 1u) << c.what;
    }
  }
}

TEST_F(BrowserCheckTest, AFlatpakManifestNamingAnythingButTheWrapperCannotWork) {
  folder.write("home/.local/share/flatpak/overrides/org.mozilla.firefox",
               "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
  folder.write("home/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.qf.native_host.json",
               firefoxManifest(host));
  const BrowserCheck check = checkBrowsers(setup);
  const auto rows = rowsOf(check, "firefox", "flatpak");
  ASSERT_EQ(rows.size(), 1u) << shown(check);
  EXPECT_EQ(rows[0].state, "BROKEN");
  ASSERT_EQ(rows[0].problems.size(), 1u);
  EXPECT_NE(rows[0].problems[0].find("not the wrapper qf-native-host --install --flatpak writes"), std::string::npos)
      << rows[0].problems[0];
  EXPECT_NE(rows[0].problems[0].find(std::string(kFixMark) + kChecker +
                                     " --install --flatpak org.mozilla.firefox --firefox-extension @qf"),
            std::string::npos)
      << rows[0].problems[0];
}

// Installed as Flatpak installs it, the app is a browser; its folder in the
// home, which a run, an install of ours or a person may have left, is not.
TEST_F(BrowserCheckTest, AFlatpakBrowserIsToldByItsInstallationAndWithoutAManifestHowToInstall) {
  folder.write("home/.var/app/org.chromium.Chromium/cache/x", "");
  folder.write("home/.local/share/flatpak/app/com.brave.Browser/current/x", "");  // no metadata: half gone
  {
    const BrowserCheck check = checkBrowsers(setup);
    EXPECT_TRUE(rowsOf(check, "chromium", "flatpak").empty()) << shown(check);
    EXPECT_TRUE(rowsOf(check, "brave", "flatpak").empty()) << shown(check);
  }
  folder.write("root/var/lib/flatpak/app/org.mozilla.firefox/current/active/metadata", "[Application]\n");
  folder.write("home/.local/share/flatpak/app/org.chromium.Chromium/current/active/metadata", "[Application]\n");
  const BrowserCheck check = checkBrowsers(setup);
  for (const auto& [browser, fix] :
       {std::pair<std::string, std::string>{"firefox", "--flatpak org.mozilla.firefox --firefox-extension ID"},
        {"chromium", "--flatpak org.chromium.Chromium --chrome-extension ID"}}) {
    const auto rows = rowsOf(check, browser, "flatpak");
    ASSERT_EQ(rows.size(), 1u) << shown(check);
    EXPECT_EQ(rows[0].state, "not installed: " + std::string(kChecker) + " --install " + fix);
    EXPECT_TRUE(rowsOf(check, browser, "-").empty()) << shown(check);
  }
  EXPECT_EQ(check.problems, 0u);
  EXPECT_FALSE(check.anyManifest);
}

}  // namespace
}  // namespace qf
