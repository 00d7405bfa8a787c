// What --install and --uninstall take, the Flatpak wrapper they write, and
// where the browsers' folders are for an environment.
#include "host/install/install_options.h"

#include <gtest/gtest.h>

#include "host/install/flatpak_wrapper.h"
#include "host/install/machine_paths.h"
#include "host/install/manifest_locations.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";

TEST(InstallOptionsTest, TakesWhatTheTableKnowsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string_view> args;
    std::string refusal;  // empty: taken
  };
  const Case cases[] = {
      {{"--chrome-extension", kId, "--browser", "chromium"}, ""},
      {{"--chrome-extension=abcdefghijklmnopabcdefghijklmnop", "--browser=chrome-beta"}, ""},
      {{"--browser", "google-chrome-unstable", "--chrome-extension", kId}, ""},  // a command names its browser
      {{"--browser", "all", "--system", "--bindir", "/usr/lib/qf-native-host", "--firefox-extension", "@qf"}, ""},
      {{"--flatpak", "org.mozilla.firefox", "--firefox-extension", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"}, ""},
      {{"--browser", "librewolf", "--browser", "vivaldi", "--prefix", "rel/ative"}, ""},
      {{"--browser", "safari"}, "unknown browser 'safari'"},
      {{"--flatpak", "org.example.Browser"},
       "no browser of this program's list is the Flatpak app 'org.example.Browser'"},
      {{"--flatpak", "org.mozilla.firefox", "--system"}, "does not go with --system"},
      {{"--browser", "all", "--browser", "chromium"}, "names every browser already"},
      {{"--chrome-extension", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, "not a Chromium extension id"},
      {{"--chrome-extension", "abcdefghijklmnop\nbcdefghijklmnop"}, "'abcdefghijklmnop\\x0abcdefghijklmnop'"},
      {{"--firefox-extension", "a@b.org\",\"evil@x.org"}, "not a Firefox add-on id"},
      {{"--prefix"}, "--prefix needs a value"},
      {{"--prefix="}, "--prefix needs a value"},
      {{"--system=yes"}, "--system takes no value"},
      {{"--force"}, "unknown argument: --force"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto request = parseInstallOptions(c.args, false, error);
    std::string args;
    for (auto a : c.args) args += std::string(a) + " ";
    if (c.refusal.empty()) {
      EXPECT_TRUE(request) << args << ": " << error;
    } else {
      EXPECT_FALSE(request) << args;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << args << ": " << error;
    }
  }
}

TEST(InstallOptionsTest, ABrowserNamedTwiceOrByItsCommandIsOneTarget) {
  const std::vector<std::string_view> args = {
      "--browser", "chromium", "--browser", "chromium-browser", "--chrome-extension", kId, "--chrome-extension", kId};
  std::string error;
  const auto request = parseInstallOptions(args, false, error);
  ASSERT_TRUE(request) << error;
  ASSERT_EQ(request->browsers.size(), 1u);
  EXPECT_EQ(request->browsers[0]->name, "chromium");
  EXPECT_EQ(request->chromeIds, std::vector<std::string>{kId});
}

TEST(InstallOptionsTest, HelpListsEveryBrowserAndFlatpakAppOfTheTable) {
  const std::string help = installHelp("qf-native-host");
  for (const auto& row : browserTable()) {
    EXPECT_NE(help.find(std::string(row.name) + ","), std::string::npos) << row.name;
    if (!row.flatpakId.empty()) {
      EXPECT_NE(help.find(row.flatpakId), std::string::npos) << row.flatpakId;
    }
  }
}

TEST(FlatpakWrapperTest, NamesItsHostExactlyWhateverThePathHolds) {
  for (const std::string host :
       {"/home/ann/.local/bin/qf-native-host", "/home/o'brien/my bin/$x `y`/qf-native-host", "/p/''/\\\"q\"", "/é/ü"}) {
    const std::string text = flatpakWrapperText(host, "org.chromium.Chromium");
    EXPECT_EQ(flatpakWrapperTarget(text), host) << text;
    EXPECT_NE(text.find("exec flatpak-spawn --host --watch-bus '"), std::string::npos);
  }
  for (const std::string foreign : {"", "#!/bin/sh\nexec /usr/bin/qf-native-host \"$@\"\n",
                                    "#!/bin/sh\nexec flatpak-spawn --host --watch-bus '/x' \"$@\" --more\n",
                                    "#!/bin/sh\nexec flatpak-spawn --host --watch-bus '/x'y' \"$@\"\n"}) {
    EXPECT_FALSE(flatpakWrapperTarget(foreign)) << foreign;
  }
}

TEST(MachinePathsTest, FoldersFollowTheEnvironmentAsTheBrowsersReadIt) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string chromiumConfig, dataHome;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", "/d"}}, "/x", "/d"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}, {"CHROME_CONFIG_HOME", "/c"}}, "/c", "/h/.local/share"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"CHROME_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
       "/h/.config",
       "/h/.local/share"},
  };
  for (const Case& c : cases) {
    const auto paths = MachinePaths::forEnvironment(ProcessEnvironment(c.env));
    EXPECT_EQ(paths.home, "/h");
    EXPECT_EQ(paths.chromiumConfig, c.chromiumConfig);
    EXPECT_EQ(paths.dataHome, c.dataHome);
    EXPECT_EQ(paths.root, "");
  }
}

// A browser is on PATH when one of its commands is an executable file in one
// of PATH's folders; a file that cannot be run, or a folder, is no command.
TEST(MachinePathsTest, FindsACommandOfTheListInAFolderOfPath) {
  testing::TempFolder folder;
  folder.write("a/chromium", "#!/bin/sh\n", 0755);
  folder.write("b/plain", "not a program\n", 0644);
  folder.write("b/dir/x", "");
  MachinePaths paths;
  paths.path = {folder.at("a"), folder.at("b")};
  const struct {
    const char* commands;
    bool found;
  } cases[] = {
      {"chromium", true}, {"chromium-browser chromium", true}, {"chromium  x", true}, {"plain", false},
      {"dir", false},     {"chromium-browser", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.onPath(c.commands), c.found) << '"' << c.commands << '"';
  paths.path.clear();
  EXPECT_FALSE(paths.onPath("chromium"));
}

TEST(ManifestLocationsTest, EveryFileOnceWithTheBrowsersThatReadIt) {
  MachinePaths paths;
  paths.home = "/h";
  paths.chromiumConfig = "/c";
  const auto locations = manifestLocations(paths);
  auto at = [&](const std::string& file) -> const ManifestLocation* {
    for (const auto& l : locations) {
      if (l.file == file) return &l;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < locations.size(); ++i) {
    for (std::size_t j = i + 1; j < locations.size(); ++j) EXPECT_NE(locations[i].file, locations[j].file);
  }
  const auto* chrome = at("/etc/opt/chrome/native-messaging-hosts/com.qf.native_host.json");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->browsers, (std::vector<std::string>{"chrome", "chrome-beta", "chrome-unstable"}));
  ASSERT_TRUE(at("/c/google-chrome-beta/NativeMessagingHosts/com.qf.native_host.json"));
  ASSERT_TRUE(at("/etc/opt/edge/native-messaging-hosts/com.qf.native_host.json"));
  ASSERT_TRUE(at("/usr/lib64/mozilla/native-messaging-hosts/com.qf.native_host.json"));
  ASSERT_TRUE(at("/h/.librewolf/native-messaging-hosts/com.qf.native_host.json"));
  const auto* flatpak =
      at("/h/.var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/com.qf.native_host.json");
  ASSERT_TRUE(flatpak);
  EXPECT_EQ(flatpak->scope, ManifestScope::flatpak);
  EXPECT_EQ(flatpak->flatpakId, "org.chromium.Chromium");
  ASSERT_TRUE(at("/h/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.qf.native_host.json"));

  // No home known: the system's folders only.
  for (const auto& l : manifestLocations(MachinePaths{})) EXPECT_EQ(l.scope, ManifestScope::system) << l.file;
}

}  // namespace
}  // namespace qf
