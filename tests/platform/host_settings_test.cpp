// The table of the host's settings and the README's: the same settings, in
// the same order, saying the same things.
#include "platform/host_settings.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf {
namespace {

// The cells of each row of the first table after `heading` in `text`.
std::vector<std::vector<std::string>> tableAfter(const std::string& text, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text.substr(text.find(heading)));
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::vector<std::string> cells;
    std::size_t start = 1;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      std::string cell = line.substr(start, bar - start);
      cells.push_back(cell.substr(1, cell.size() - 2));  // one space either side
    }
    rows.push_back(cells);
  }
  return rows;
}

// A cell as plain text: no code marks, no links to other sections.
std::string plain(std::string cell) {
  cell = std::regex_replace(cell, std::regex(R"( \(\[[^\]]*\]\(#[^)]*\)\))"), "");
  return std::regex_replace(cell, std::regex("`"), "");
}

TEST(HostSettingsTest, TheReadmeTableIsTheTable) {
  std::ifstream file(QF_README);
  ASSERT_TRUE(file) << QF_README;
  std::stringstream text;
  text << file.rdbuf();
  const auto rows = tableAfter(text.str(), "\n### Settings\n");
  ASSERT_EQ(rows.size(), 2 + std::size(kHostSettings)) << "a heading, a rule, and a row for each setting";
  EXPECT_EQ(rows[0], (std::vector<std::string>{"setting", "what it means", "how it is read", "default"}));
  for (std::size_t i = 0; i < std::size(kHostSettings); ++i) {
    const HostSetting& setting = kHostSettings[i];
    const std::vector<std::string>& row = rows[2 + i];
    ASSERT_EQ(row.size(), 4u) << setting.name;
    EXPECT_EQ(row[0], "`" + std::string(setting.name) + "`");
    EXPECT_EQ(plain(row[1]), setting.meaning) << setting.name;
    EXPECT_EQ(plain(row[2]), setting.reading) << setting.name;
    EXPECT_EQ(plain(row[3]), setting.defaultValue) << setting.name;
  }
}

}  // namespace
}  // namespace qf
