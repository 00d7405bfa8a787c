// The configuration file's lines: NAME=value as the environment holds it,
// comments and blank lines, and garbage that sets nothing.
#include "platform/settings_file.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::string_literals;

TEST(SettingsFileTest, ValuesAreTheRestOfTheLineAsGiven) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // of NAME
    std::size_t notes = 0;
  };
  const Case cases[] = {
      {"NAME=9000\n", "9000"},
      {"NAME=9000", "9000"},  // no line feed at the end
      {"NAME=\n", ""},
      {"NAME= spaced out \n", " spaced out "},
      {"NAME=\"quoted\"\n", "\"quoted\""},
      {"NAME=a=b\n", "a=b"},
      {"NAME=9000 # not a comment\n", "9000 # not a comment"},
      {"NAME=9000\r\n", "9000"},  // a CR LF line end
      {"NAME=90\r00\n", "90\r00"},
      {"NAME=\xff\xfe\n", "\xff\xfe"},  // bytes the environment could hold as well
      {"  \tNAME=9000\n", "9000"},
      {"NAME=1\nNAME=2\n", "2"},  // the later wins
      {"# NAME=1\n", std::nullopt},
      {"   # NAME=1\n", std::nullopt},
      {"\n\n  \t\nNAME=3\n\n", "3"},
      {"name=1\nNAMES=2\nNAM=3\n", std::nullopt},  // exact names only
      {"NAME =1\n", std::nullopt, 1},
      {"export NAME=1\n", std::nullopt, 1},
      {"NAME\n", std::nullopt, 1},
      {"=1\n", std::nullopt, 1},
      {"1NAME=1\n", std::nullopt, 1},
      {"NAME=90\0"
       "00\n"s,
       std::nullopt, 1},  // no environment value can hold a NUL
      {"NAME=1\n\0\0\0\nNAME=2\n"s, "2", 1},
  };
  for (const Case& c : cases) {
    const SettingsFile file = SettingsFile::parse("/test/config", c.text);
    EXPECT_EQ(file.value("NAME"), c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(file.notes.size(), c.notes) << testing::PrintToString(c.text);
  }
}

TEST(SettingsFileTest, GarbageSetsOnlyItsWellFormedLinesAndNotesAFew) {
  std::mt19937 random(18);
  std::string binary;
  for (int i = 0; i < 64 * 1024; ++i) binary += static_cast<char>(random() & 0xff);
  const std::string longLine(200 * 1024, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"binary bytes around a setting", binary + "\nQF_EXT_PORT=9000\n" + binary, "9000"},
      {"a 200 kB line", longLine + "\nQF_EXT_PORT=9000\n", "9000"},
      {"a 200 kB value", "QF_EXT_PORT=" + longLine + "\n", longLine},
      {"a 200 kB comment", "#" + longLine + "\nQF_EXT_PORT=9000\n", "9000"},
  };
  for (const Case& c : cases) {
    const SettingsFile file = SettingsFile::parse("/test/config", c.text);
    EXPECT_EQ(file.value("QF_EXT_PORT"), c.port) << c.what;
    EXPECT_LE(file.notes.size(), kMaxNotes) << c.what;
  }
  const SettingsFile garbage = SettingsFile::parse("/test/config", binary);
  EXPECT_EQ(garbage.notes.size(), kMaxNotes);
  EXPECT_GT(garbage.moreNotes, 0u);
}

}  // namespace
}  // namespace qf
