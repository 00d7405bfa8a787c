// Trusted files on Windows, read and opened for appending: a file, or a
// folder above it, whose access list lets Everyone change it is refused, with
// the fault a fix is made from (what, which step, whom the entry lets
// write). Access lists are set through the system's own calls; wine keeps
// them as the files' Unix modes, which say as much for Everyone.
#include "platform/trusted_file.h"

#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

namespace fs = std::filesystem;
using Kind = TrustFault::Kind;
using Step = TrustFault::Step;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Gives `path` the access list `sddl` alone (no entries from above).
void setAccess(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring name = path.wstring();
  EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS))
      << utf8(path);
  ::LocalFree(sd);
}

// The user's own and SYSTEM's, with Everyone reading: as a user's file is.
constexpr const wchar_t* kOwn = L"D:(A;;FA;;;OW)(A;;FA;;;SY)(A;;FR;;;WD)";
constexpr const wchar_t* kOwnFolder = L"D:(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FRFX;;;WD)";
constexpr const wchar_t* kEveryoneWrites = L"D:(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;WD)";

class TrustedFileWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder = fs::path(temp) / (L"qf-trust-" + std::to_wstring(::GetCurrentProcessId()) + L"-Zo\u00eb");
    fs::create_directories(folder / L"settings");
    std::ofstream(folder / L"settings" / L"config", std::ios::binary) << "QF_EXT_PORT=9000\n";
    setAccess(folder / L"settings", kOwnFolder);
    setAccess(folder / L"settings" / L"config", kOwn);
  }
  void TearDown() override {
    setAccess(folder / L"settings", kOwnFolder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

TEST_F(TrustedFileWindowsTest, AFileOrFolderEveryoneMayChangeIsRefusedWithItsFault) {
  const fs::path settings = folder / L"settings";
  const fs::path config = settings / L"config";
  const struct {
    const char* what;
    fs::path changed;  // given kEveryoneWrites; nothing: as it is
    Kind kind;
    Step step;
    fs::path at;
    std::string reason;
  } cases[] = {
      {"the user's own", {}, Kind::none, Step::file, {}, ""},
      {"a file Everyone may write", config, Kind::everyoneWrite, Step::file, config,
       "the file is writable by Everyone (S-1-1-0)"},
      {"a folder above it Everyone may change", settings, Kind::everyoneWrite, Step::folder, settings,
       "the folder " + utf8(settings) + " is writable by Everyone (S-1-1-0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setAccess(settings, kOwnFolder);
    setAccess(config, kOwn);
    if (!c.changed.empty()) setAccess(c.changed, kEveryoneWrites);
    const TrustedRead read = readTrustedFile(utf8(config), 4096);
    std::string reason;
    TrustFault fault;
    const int fd = openTrustedForAppend(utf8(config), reason, fault);
    if (fd >= 0) ::_close(fd);
    if (c.kind == Kind::none) {
      EXPECT_EQ(read.status, TrustedRead::Status::read) << read.reason;
      EXPECT_EQ(read.text, "QF_EXT_PORT=9000\n");
      EXPECT_GE(fd, 0) << reason;
      continue;
    }
    EXPECT_EQ(read.status, TrustedRead::Status::ignored);
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(reason, c.reason);
    // Reading and appending find the same fault.
    for (const TrustFault& found : {read.fault, fault}) {
      EXPECT_EQ(found.kind, c.kind);
      EXPECT_EQ(found.step, c.step);
      EXPECT_EQ(found.path, utf8(c.at));
      EXPECT_EQ(found.who, UserIdentity("S-1-1-0"));
    }
  }
}

// What is no regular file is refused as such, for reading and appending.
TEST_F(TrustedFileWindowsTest, AFolderInTheFilesPlaceIsNoRegularFile) {
  const fs::path config = folder / L"settings" / L"config";
  fs::remove(config);
  fs::create_directories(config);
  const TrustedRead read = readTrustedFile(utf8(config), 4096);
  EXPECT_EQ(read.status, TrustedRead::Status::ignored);
  EXPECT_EQ(read.fault.kind, Kind::notRegular);
  EXPECT_EQ(read.fault.path, utf8(config));
  std::string reason;
  TrustFault fault;
  EXPECT_LT(openTrustedForAppend(utf8(config), reason, fault), 0);
  EXPECT_TRUE(fault.kind == Kind::notRegular || fault.kind == Kind::unreadable) << reason;
}

}  // namespace
}  // namespace qf
