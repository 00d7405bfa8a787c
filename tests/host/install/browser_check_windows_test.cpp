// The browsers' part of --check on Windows, against a registry of the test's
// own: HKCU and HKLM stand for keys made for the test (RegOverridePredefKey),
// so what the machine holds is neither read nor changed. The manifests and
// the program they name are files of the test's; the program's answer to
// --version is made up.
#include "host/install/browser_check.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_check_shown.h"
#include "host/install/check_fixes.h"
#include "host/install/host_manifest.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using testing::shown;

std::wstring wide(const std::string& text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A value to write: text, or a DWORD.
struct RegistryValue {
  HKEY hive;
  std::string key;
  std::string name;  // empty: the key's default value
  std::string text;
  std::optional<DWORD> number = std::nullopt;
};

class BrowserCheckWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = "Software\\qf-test-" + std::to_string(::GetCurrentProcessId());
    base_ = wide(base);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\HKCU").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &user_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (base_ + L"\\HKLM").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &machine_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder_ = fs::path(temp) / (L"qf-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-Zo\u00eb");
    fs::create_directories(folder_);
    std::ofstream(folder_ / L"qf-native-host.exe") << "MZ";
    setup.checker = "C:\\qf\\qf-native-host.exe";
    setup.version = "1.0.0";
    setup.identify = [](const std::string&) { return HostIdentity{true, "1.0.0", ""}; };
  }
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegCloseKey(user_);
    ::RegCloseKey(machine_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The test's folder, and a file in it, as Windows names them.
  std::string folder() const {
    const std::u8string text = folder_.u8string();
    return std::string(text.begin(), text.end());
  }
  std::string at(const std::string& name) const {
    const std::u8string text = (folder_ / pathOf(name)).u8string();
    return std::string(text.begin(), text.end());
  }
  // A Chromium-family manifest in the test's folder for its program.
  std::string manifest(const std::string& name) const {
    std::string path = at("qf-native-host.exe");
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::ofstream(folder_ / pathOf(name))
        << R"({"name":"com.qf.native_host","description":"qf","path":")" << escaped
        << R"(","type":"stdio","allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})";
    return at(name);
  }
  static void put(const RegistryValue& v) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(v.hive, wide(v.key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS)
        << v.key;
    const std::wstring name = wide(v.name);
    if (v.number) {
      ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*v.number), sizeof(DWORD));
    } else {
      const std::wstring text = wide(v.text);
      ::RegSetValueExW(key, v.name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
  }

  BrowserCheckSetup setup;

 private:
  std::wstring base_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
  fs::path folder_;
};

constexpr const char* kChromeKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.qf.native_host";
constexpr const char* kChromePolicy = "Software\\Policies\\Google\\Chrome";
constexpr const char* kChromes = "chrome,chrome-beta,chrome-unstable";

const CheckRow* rowOf(const BrowserCheck& check, const std::string& browsers, const std::string& where) {
  for (const CheckRow& row : check.rows) {
    if (row.name == browsers && row.where == where) return &row;
  }
  return nullptr;
}

// Which registration Chrome's channels use, HKCU's before HKLM's, and what
// a policy makes of it: HKLM's value rules over HKCU's; 0 leaves them
// HKLM's alone, where a missing one is a problem whose fix installs there.
TEST_F(BrowserCheckWindowsTest, SaysWhichRegistrationABrowserUsesUnderItsPolicy) {
  const std::string mine = manifest("user.json");
  const std::string machines = manifest("machine.json");
  const RegistryValue user{HKEY_CURRENT_USER, kChromeKey, "", mine};
  const RegistryValue machine{HKEY_LOCAL_MACHINE, kChromeKey, "", machines};
  const auto policy = [](HKEY hive, DWORD allowed) {
    return RegistryValue{hive, kChromePolicy, "NativeMessagingUserLevelHosts", "", allowed};
  };
  const std::string channels = "chrome, chrome-beta, chrome-unstable: ";
  const std::string forbidden = channels + "not read, since a policy (NativeMessagingUserLevelHosts 0, in ";
  const struct {
    const char* what;
    std::vector<RegistryValue> values;
    std::vector<std::string> userNotes, machineNotes, userProblems;
  } cases[] = {
      {"HKCU's alone", {user}, {}, {}, {}},
      {"both: HKCU's is read first",
       {user, machine},
       {channels + "this one is read, before HKLM's " + machines},
       {channels + "not read, since HKCU's " + mine + " comes first"},
       {}},
      {"the machine's policy keeps them to HKLM's",
       {user, machine, policy(HKEY_LOCAL_MACHINE, 0)},
       {forbidden + "HKLM\\" + kChromePolicy + ") allows only HKLM's registration, " + machines},
       {},
       {}},
      {"the user's policy, where the machine sets none",
       {user, machine, policy(HKEY_CURRENT_USER, 0)},
       {forbidden + "HKCU\\" + kChromePolicy + ") allows only HKLM's registration, " + machines},
       {},
       {}},
      {"the machine's policy allowing rules over the user's forbidding",
       {user, machine, policy(HKEY_LOCAL_MACHINE, 1), policy(HKEY_CURRENT_USER, 0)},
       {channels + "this one is read, before HKLM's " + machines},
       {channels + "not read, since HKCU's " + mine + " comes first"},
       {}},
      {"another browser's policy",
       {user, RegistryValue{HKEY_LOCAL_MACHINE, "Software\\Policies\\Microsoft\\Edge", "NativeMessagingUserLevelHosts",
                            "", 0}},
       {},
       {},
       {}},
      {"the policy with nothing in HKLM",
       {user, policy(HKEY_LOCAL_MACHINE, 0)},
       {},
       {},
       {forbidden + "HKLM\\" + kChromePolicy + ") allows only HKLM's registration, and HKLM has none" +
        std::string(kFixMark) +
        "in a Command Prompt run as administrator: C:\\qf\\qf-native-host.exe --install --system --browser chrome "
        "--chrome-extension abcdefghijklmnopabcdefghijklmnop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    manifest("user.json");
    manifest("machine.json");
    for (const RegistryValue& v : c.values) put(v);
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* userRow = rowOf(check, kChromes, "user");
    ASSERT_TRUE(userRow) << shown(check);
    EXPECT_EQ(userRow->what, mine);
    EXPECT_EQ(userRow->state, "ok: runs " + at("qf-native-host.exe") + " for abcdefghijklmnopabcdefghijklmnop");
    EXPECT_EQ(userRow->notes, c.userNotes) << shown(check);
    EXPECT_EQ(userRow->problems, c.userProblems) << shown(check);
    const CheckRow* machineRow = rowOf(check, kChromes, "system");
    const bool machineRegistered = std::any_of(c.values.begin(), c.values.end(), [](const RegistryValue& v) {
      return v.hive == HKEY_LOCAL_MACHINE && v.key == kChromeKey;
    });
    EXPECT_EQ(machineRow != nullptr, machineRegistered) << shown(check);
    if (machineRow != nullptr) {
      EXPECT_EQ(machineRow->notes, c.machineNotes) << shown(check);
    }
    EXPECT_EQ(check.problems, c.userProblems.size()) << shown(check);
    // The other browsers' keys hold nothing.
    EXPECT_TRUE(rowOf(check, "edge", "-")) << shown(check);
  }
}

// A registration whose manifest is gone, or whose program is another, ends
// with its fix: --install in its hive, or the .msi's repair where the .msi
// (as it records itself under HKCU\Software\qf-native-host) put it; with
// nothing registered, the first install is the .msi's too.
TEST_F(BrowserCheckWindowsTest, EveryProblemEndsWithTheInstallThatPutsItRight) {
  const std::string product = "{5AF4AC80-67CE-4A8E-9571-51989866DEA1}";
  const std::string admin = "in a Command Prompt run as administrator: ";
  const struct {
    const char* what;
    HKEY hive;
    bool msi;
    bool otherProgram;
    std::string fix;
  } cases[] = {
      {"HKCU's manifest gone", HKEY_CURRENT_USER, false, false,
       "C:\\qf\\qf-native-host.exe --install --browser chrome --chrome-extension ID"},
      {"HKLM's manifest gone", HKEY_LOCAL_MACHINE, false, false,
       admin + "C:\\qf\\qf-native-host.exe --install --system --browser chrome --chrome-extension ID"},
      {"another program in HKCU's manifest", HKEY_CURRENT_USER, false, true,
       "C:\\qf\\qf-native-host.exe --install --browser chrome --chrome-extension abcdefghijklmnopabcdefghijklmnop"},
      {"the installer's manifest gone", HKEY_CURRENT_USER, true, false, "msiexec /fa " + product},
      {"another program in the installer's manifest", HKEY_CURRENT_USER, true, true, "msiexec /fa " + product},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.msi) {
      put({HKEY_CURRENT_USER, "Software\\qf-native-host", "InstallFolder", folder() + "\\"});
      put({HKEY_CURRENT_USER, "Software\\qf-native-host", "ProductCode", product});
      const BrowserCheck none = checkBrowsers(setup);
      EXPECT_FALSE(none.anyManifest);
      EXPECT_EQ(none.firstInstall, "msiexec /fa " + product);
    }
    const std::string file = c.otherProgram ? manifest("m.json") : at("gone.json");
    if (c.otherProgram) {
      setup.identify = [](const std::string&) { return HostIdentity{false, "", "it is no qf-native-host"}; };
    }
    put({c.hive, kChromeKey, "", file});
    const BrowserCheck check = checkBrowsers(setup);
    const CheckRow* row = rowOf(check, kChromes, c.hive == HKEY_CURRENT_USER ? "user" : "system");
    ASSERT_TRUE(row) << shown(check);
    EXPECT_EQ(row->state, "BROKEN");
    ASSERT_EQ(row->problems.size(), 1u) << shown(check);
    const std::string tail = std::string(kFixMark) + c.fix;
    const std::string& problem = row->problems[0];
    EXPECT_TRUE(problem.size() > tail.size() && problem.compare(problem.size() - tail.size(), tail.size(), tail) == 0)
        << problem;
  }
}

}  // namespace
}  // namespace qf
