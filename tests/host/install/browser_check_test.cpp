// The browsers' part of the install check on a machine in a scratch folder:
// shared system folders, and browsers in sandboxes (snaps, Flatpak apps).
#include "host/install/browser_check.h"

#include <string>

#include <gtest/gtest.h>

#include "host/install/flatpak_wrapper.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::TempFolder;

constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";

class BrowserCheckTest : public ::testing::Test {
 protected:
  BrowserCheckTest() {
    paths.home = folder.at("home");
    paths.chromiumConfig = folder.at("home/.config");
    paths.dataHome = folder.at("home/.local/share");
    paths.root = folder.at("root");
    folder.write("home/.local/bin/qf-native-host", "#!/bin/sh\n", 0755);
  }

  std::string manifest(const std::string& path, const char* key = "allowed_origins",
                       const std::string& entry = std::string("chrome-extension://") + kId + "/") const {
    return R"({"name":"com.qf.native_host","description":"qf","path":")" + path + R"(","type":"stdio",")" + key +
           R"(":[")" + entry + "\"]}";
  }

  // The rows of `browser` whose "where" is `where`.
  std::vector<CheckRow> rowsOf(const BrowserCheck& check, const std::string& browser, const std::string& where) const {
    std::vector<CheckRow> found;
    for (const auto& r : check.rows) {
      if (r.name == browser && r.where == where) found.push_back(r);
    }
    return found;
  }

  static std::string shown(const BrowserCheck& check) {
    std::string text;
    for (const auto& r : check.rows) {
      text += r.name + " | " + r.where + " | " + r.what + " | " + r.state + "\n";
      for (const auto& p : r.problems) text += "    - " + p + "\n";
    }
    return text;
  }

  TempFolder folder;
  MachinePaths paths;
  const std::string host = folder.at("home/.local/bin/qf-native-host");
};

TEST_F(BrowserCheckTest, ChromesChannelsShareOneSystemManifestShownOnce) {
  const std::string file =
      folder.write("root/etc/opt/chrome/native-messaging-hosts/com.qf.native_host.json", manifest(host));
  const BrowserCheck check = checkBrowsers(paths);
  const auto rows = rowsOf(check, "chrome,chrome-beta,chrome-unstable", "system");
  ASSERT_EQ(rows.size(), 1u) << shown(check);
  EXPECT_EQ(rows[0].what, file);
  EXPECT_EQ(rows[0].state, "ok: runs " + host + " for " + kId);
  for (const char* channel : {"chrome", "chrome-beta", "chrome-unstable"}) {
    EXPECT_TRUE(rowsOf(check, channel, "-").empty()) << channel << " is not 'not installed'\n" << shown(check);
  }
  EXPECT_EQ(check.problems, 0u);
  EXPECT_TRUE(check.anyManifest);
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
    const BrowserCheck check = checkBrowsers(paths);
    const auto rows = rowsOf(check, c.browser, "user");
    ASSERT_EQ(rows.size(), 1u) << c.browser << "\n" << shown(check);
    EXPECT_EQ(rows[0].what, file) << c.browser;
    EXPECT_EQ(rows[0].state.substr(0, 3), "ok:") << c.browser << "\n" << shown(check);
  }
}

TEST_F(BrowserCheckTest, SnapsAreReportedForWhatTheyCanDo) {
  folder.write("home/.mozilla/native-messaging-hosts/com.qf.native_host.json",
               manifest(host, "allowed_extensions", "@qf"));
  folder.write("root/snap/bin/firefox", "", 0755);  // installed
  folder.write("home/snap/chromium/common/x", "");  // run by this user
  const BrowserCheck check = checkBrowsers(paths);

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
    std::string problem;  // empty: ok
  };
  const Case cases[] = {
      {"granted by the user's override", {{userOverride, talk}}, true, ""},
      {"granted by the system's override", {{systemOverride, talk}}, true, ""},
      {"granted in the app's metadata", {{metadata, "[Application]\nname=x\n\n" + talk}}, true, ""},
      {"not granted anywhere", {}, true, "may not start programs outside its sandbox"},
      {"granted by the system, taken back by the user",
       {{systemOverride, talk}, {userOverride, none}},
       true,
       "flatpak override --user --talk-name=org.freedesktop.Flatpak org.chromium.Chromium"},
      {"a grant in another section does not count",
       {{userOverride, "[Context]\norg.freedesktop.Flatpak=talk\n"}},
       true,
       "may not start programs"},
      {"the host behind the wrapper is gone", {{userOverride, talk}}, false, "which does not exist"},
  };
  for (const Case& c : cases) {
    TempFolder machine;
    MachinePaths here = paths;
    here.home = machine.at("home");
    here.chromiumConfig = machine.at("home/.config");
    here.dataHome = machine.at("home/.local/share");
    here.root = machine.at("root");
    const std::string hostHere = machine.at("home/.local/bin/qf-native-host");
    if (c.hostThere) machine.write("home/.local/bin/qf-native-host", "#!/bin/sh\n", 0755);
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
      EXPECT_GE(check.problems, 1u) << c.what;
    }
  }
}

TEST_F(BrowserCheckTest, AFlatpakManifestNamingAnythingButTheWrapperCannotWork) {
  folder.write("home/.local/share/flatpak/overrides/org.mozilla.firefox",
               "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
  folder.write("home/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.qf.native_host.json",
               manifest(host, "allowed_extensions", "@qf"));
  const BrowserCheck check = checkBrowsers(paths);
  const auto rows = rowsOf(check, "firefox", "flatpak");
  ASSERT_EQ(rows.size(), 1u) << shown(check);
  EXPECT_EQ(rows[0].state, "BROKEN");
  ASSERT_EQ(rows[0].problems.size(), 1u);
  EXPECT_NE(rows[0].problems[0].find("not the wrapper qf-native-host --install --flatpak writes"), std::string::npos)
      << rows[0].problems[0];
}

TEST_F(BrowserCheckTest, AFlatpakBrowserWithoutAManifestIsToldHowToInstall) {
  folder.write("root/var/lib/flatpak/app/org.mozilla.firefox/current/active/metadata", "[Application]\n");
  const BrowserCheck check = checkBrowsers(paths);
  const auto rows = rowsOf(check, "firefox", "flatpak");
  ASSERT_EQ(rows.size(), 1u) << shown(check);
  EXPECT_EQ(rows[0].state, "not installed: scripts/install-host --flatpak org.mozilla.firefox");
  EXPECT_TRUE(rowsOf(check, "firefox", "-").empty()) << shown(check);
  EXPECT_EQ(check.problems, 0u);
  EXPECT_FALSE(check.anyManifest);
}

}  // namespace
}  // namespace qf
