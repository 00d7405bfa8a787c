// The file operations of install and uninstall.
#include "host/install/install_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_process.h"
#include "support/temp_folder.h"

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TempFolder;

constexpr const char* kHostBinary = QF_HOST_BINARY;
constexpr const char* kStrace = "/usr/bin/strace";

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A path as strace shows a descriptor's: its folder with every link resolved.
std::string resolved(const std::string& path) {
  return std::filesystem::canonical(parentOf(path)).string() + path.substr(path.rfind('/'));
}

// A file replaced by install is on the disk before its new name takes the
// old one's place, and the name is on the disk after (a crash between would
// otherwise leave an empty manifest or binary): seen in the system calls of
// the real host installing itself, as strace lists them with each
// descriptor's path.
TEST(InstallFilesTest, AReplacedFileIsOnDiskBeforeItsNameAndTheNameAfter) {
  if (::access(kStrace, X_OK) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "needs strace (CI runs every case)";
    GTEST_SKIP() << "no strace here";
  }
  TempFolder folder;
  const std::string log = folder.at("calls");
  const std::map<std::string, std::string> env = {{"HOME", folder.at("home")}, {"PATH", "/usr/bin:/bin"}};
  HostProcess install({kStrace, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log,
                       kHostBinary, "--install", "--browser", "chromium", "--chrome-extension",
                       "abcdefghijklmnopabcdefghijklmnop", "--prefix", folder.at("prefix")},
                      env, HostProcess::Stdin::pipe, HostProcess::Environment::onlyGiven);
  ASSERT_TRUE(install.readToEnd(60s));
  const auto status = install.wait(30s);
  ASSERT_TRUE(testing::exitedCleanly(status)) << install.stderrText();

  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  const std::regex rename(R"re(rename(?:at2?)?\((?:[^,]*, )?"([^"]+)", (?:[^,]*, )?"([^"]+)".*\) = 0)re");
  const std::regex sync(R"re(f(?:data)?sync\(\d+<([^>]+)>\) = 0)re");
  std::size_t renames = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::smatch r;
    if (!std::regex_search(calls[i], r, rename)) continue;
    ++renames;
    const std::string from = resolved(r[1]), to = resolved(r[2]);
    bool fileSynced = false, folderSynced = false;
    for (std::size_t j = 0; j < calls.size(); ++j) {
      std::smatch s;
      if (j == i || !std::regex_search(calls[j], s, sync)) continue;
      if (j < i && s[1] == from) fileSynced = true;
      if (j > i && s[1] == parentOf(to)) folderSynced = true;
    }
    EXPECT_TRUE(fileSynced) << to << " renamed before its bytes were synced";
    EXPECT_TRUE(folderSynced) << to << ": its folder never synced after the rename";
  }
  EXPECT_GE(renames, 2u) << "the binary and the manifest";  // nothing seen is nothing checked
}

}  // namespace
}  // namespace qf
