#include "platform/path_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Either system's list on either system: the separator is the caller's.
TEST(PathTextTest, SplitsAPathListAtItsSeparatorAndLeavesOutEmptyEntries) {
  struct Case {
    const char* list;
    char separator;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {"/usr/local/bin:/usr/bin:/bin", ':', {"/usr/local/bin", "/usr/bin", "/bin"}},
      {"/bin", ':', {"/bin"}},
      {"", ':', {}},
      {":", ':', {}},
      {"::/usr/bin::/bin:", ':', {"/usr/bin", "/bin"}},
      {"/my dir/bin:/bin", ':', {"/my dir/bin", "/bin"}},
      {"C:\\Windows\\system32;C:\\Windows;;C:\\qf\\", ';', {"C:\\Windows\\system32", "C:\\Windows", "C:\\qf\\"}},
      {"C:\\a;b", ':', {"C", "\\a;b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitPathList(c.list, c.separator), c.folders) << '"' << c.list << "\" at '" << c.separator << "'";
  }
}

}  // namespace
}  // namespace qf
