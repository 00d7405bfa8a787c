// Install and uninstall on a machine in a scratch folder: what install makes
// is taken back by uninstall, the folders it made with it, and what a person
// made or wrote stays, named.
#include "host/install/host_install.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/install/install_options.h"
#include "scratch_machine.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using testing::scratchMachine;
using testing::TempFolder;

constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";

class HostInstallTest : public ::testing::Test {
 protected:
  HostInstallTest() {
    context.paths = scratchMachine(folder);
    context.selfBinary = folder.write("self/qf-native-host", "the host's bytes", 0755);
    context.workingFolder = folder.path();
    context.userSettingsFile = folder.at("home/.config/qf-native-host/config");
    manPage = folder.write("self/qf-native-host.1", ".TH QF-NATIVE-HOST 1\n");
    std::filesystem::create_directories(folder.at("home/.config"));  // as on any desktop
  }

  // Runs --install or --uninstall with `args`; the status.
  int run(bool uninstall, const std::vector<std::string_view>& args) {
    std::string error;
    const auto request = parseInstallOptions(args, uninstall, error);
    EXPECT_TRUE(request) << error;
    if (!request) return -1;
    out.clear();
    err.clear();
    return runInstall(*request, context, out, err);
  }

  // Everything below the home folder, folders marked with a slash.
  std::set<std::string> homeTree() const {
    std::set<std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.at("home"))) {
      tree.insert(std::filesystem::relative(e.path(), folder.at("home")).string() + (e.is_directory() ? "/" : ""));
    }
    return tree;
  }
  static std::string shown(const std::set<std::string>& tree) {
    std::string text;
    for (const auto& t : tree) text += t + "\n";
    return text;
  }

  TempFolder folder;
  InstallContext context;
  std::string manPage;
  std::string out, err;
};

TEST_F(HostInstallTest, UninstallTakesBackWhatInstallMadeFoldersIncluded) {
  // A folder of the browser's that was there before: it stays, even empty.
  std::filesystem::create_directories(folder.at("home/.config/chromium/NativeMessagingHosts"));
  const std::set<std::string> before = homeTree();
  ASSERT_EQ(run(false, {"--browser", "chromium", "--browser", "firefox", "--chrome-extension", kId,
                        "--firefox-extension", "@qf", "--flatpak", "org.mozilla.firefox", "--man-page", manPage}),
            0)
      << err;
  for (const char* made : {".local/bin/qf-native-host", ".local/share/man/man1/qf-native-host.1",
                           ".mozilla/native-messaging-hosts/com.qf.native_host.json",
                           ".config/chromium/NativeMessagingHosts/com.qf.native_host.json",
                           ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/com.qf.native_host.json"}) {
    EXPECT_TRUE(homeTree().count(made)) << made << "\n" << shown(homeTree());
  }
  EXPECT_NE(out.find("installed " + folder.at("home/.local/share/man/man1/qf-native-host.1")), std::string::npos)
      << out;

  ASSERT_EQ(run(true, {}), 0) << err;
  EXPECT_EQ(homeTree(), before) << out << "\nleft:\n" << shown(homeTree());
  for (const char* gone : {"home/.mozilla", "home/.var", "home/.local"}) {
    EXPECT_NE(out.find("removed the folder " + folder.at(gone) + "\n"), std::string::npos) << gone << "\n" << out;
  }
  EXPECT_NE(out.find("removed " + folder.at("home/.local/share/man/man1/qf-native-host.1")), std::string::npos) << out;
}

// Uninstalling one browser takes its folders; the binary, its record and the
// rest stay for the others until they go too.
TEST_F(HostInstallTest, AFolderStaysWhileItHoldsAnythingAndGoesOnceEmpty) {
  ASSERT_EQ(run(false, {"--browser", "chromium", "--browser", "firefox", "--chrome-extension", kId,
                        "--firefox-extension", "@qf"}),
            0)
      << err;
  ASSERT_EQ(run(true, {"--browser", "firefox"}), 0) << err;
  EXPECT_FALSE(std::filesystem::exists(folder.at("home/.mozilla"))) << out;
  EXPECT_TRUE(std::filesystem::exists(folder.at("home/.local/bin/qf-native-host"))) << out;

  // A person's file in a folder install made keeps the folder.
  folder.write("home/.config/chromium/notes.txt", "mine");
  ASSERT_EQ(run(true, {}), 0) << err;
  EXPECT_EQ(homeTree(), (std::set<std::string>{".config/", ".config/chromium/", ".config/chromium/notes.txt"}))
      << out << "\n"
      << shown(homeTree());
  EXPECT_NE(out.find("removed the folder " + folder.at("home/.config/chromium/NativeMessagingHosts")),
            std::string::npos)
      << out;
}

TEST_F(HostInstallTest, UninstallSaysWhatItLeavesAndWhere) {
  const std::string settings = folder.write("home/.config/qf-native-host/config", "QF_EXT_PORT=9000\n");
  ASSERT_EQ(run(false, {"--browser", "firefox", "--firefox-extension", "@qf"}), 0) << err;
  struct Case {
    const char* what;
    std::string log;  // the log setting's file
    std::vector<std::string> kept;
  };
  const std::string log = folder.write("home/qf.log", "2026-01-01T00:00:00.000Z in=2 out=2\n");
  const Case cases[] = {
      {"the settings and the log",
       log,
       {"kept " + settings + ": the settings, yours to delete",
        "kept " + log + ": the log (QF_EXT_LOG), yours to delete"}},
      {"a log set but never written",
       folder.at("home/never.log"),
       {"kept " + settings + ": the settings, yours to delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run(false, {"--browser", "firefox", "--firefox-extension", "@qf"}), 0) << err;
    context.logFile = c.log;
    ASSERT_EQ(run(true, {}), 0) << err;
    std::vector<std::string> kept;
    for (std::size_t at = out.find("kept "); at != std::string::npos; at = out.find("kept ", at + 1)) {
      kept.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_EQ(kept, c.kept) << out;
    EXPECT_TRUE(std::filesystem::exists(settings));
    EXPECT_TRUE(std::filesystem::exists(log));
  }
}

// A snap of the browser reads the folder just written only for Firefox, whose
// snap asks the desktop portal; Chromium's cannot start hosts at all.
TEST_F(HostInstallTest, InstallSaysWhatASnapOfTheBrowserMakesOfIt) {
  std::filesystem::create_directories(folder.at("root/snap/chromium/current"));
  std::filesystem::create_directories(folder.at("root/snap/firefox/current"));
  ASSERT_EQ(run(false, {"--browser", "chromium", "--browser", "firefox", "--chrome-extension", kId,
                        "--firefox-extension", "@qf"}),
            0)
      << err;
  EXPECT_NE(out.find("note: chromium is also installed as a snap, which cannot start native-messaging hosts"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("note: firefox is also installed as a snap: that one reaches the host through the desktop portal"),
            std::string::npos)
      << out;
  // A snap run once and since removed leaves ~/snap/NAME: no note for it.
  std::filesystem::remove_all(folder.at("root/snap"));
  std::filesystem::create_directories(folder.at("home/snap/chromium/common"));
  ASSERT_EQ(run(false, {"--browser", "chromium", "--chrome-extension", kId}), 0) << err;
  EXPECT_EQ(out.find("snap"), std::string::npos) << out;
}

// A staged install (a package's build) records nothing: what it lays out is
// the package's, and no record may travel in it.
TEST_F(HostInstallTest, AStagedInstallRecordsNothing) {
  const std::string stage = folder.at("stage");
  ASSERT_EQ(run(false, {"--system", "--destdir", stage, "--bindir", "/usr/lib/qf-native-host", "--browser", "firefox",
                        "--firefox-extension", "@qf"}),
            0)
      << err;
  std::set<std::string> staged;
  for (const auto& e : std::filesystem::recursive_directory_iterator(stage)) {
    if (!e.is_directory()) staged.insert(std::filesystem::relative(e.path(), stage).string());
  }
  EXPECT_EQ(staged, (std::set<std::string>{"usr/lib/mozilla/native-messaging-hosts/com.qf.native_host.json",
                                           "usr/lib/qf-native-host/qf-native-host"}));
}

}  // namespace
}  // namespace qf
