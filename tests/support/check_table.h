#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qf::testing {

// One row of the install check's table, and the problems and notes listed under it.
struct CheckRow {
  std::string browser, where, what, state;
  std::vector<std::string> problems;
  std::vector<std::string> notes;

  bool hasProblem(const std::string& part) const {
    for (const auto& p : problems) {
      if (p.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool hasNote(const std::string& part) const {
    for (const auto& n : notes) {
      if (n.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// The rows of the check's output: columns stand two or more spaces apart,
// a problem is a line "    - ..." under its row, and a note "    note: ...".
inline std::vector<CheckRow> checkRows(const std::string& table) {
  std::vector<CheckRow> rows;
  std::istringstream lines(table);
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.rfind("    - ", 0) == 0) {
      if (!rows.empty()) rows.back().problems.push_back(line.substr(6));
      continue;
    }
    if (line.rfind("    note: ", 0) == 0) {
      if (!rows.empty()) rows.back().notes.push_back(line.substr(10));
      continue;
    }
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size() && fields.size() < 3) {
      const std::size_t gap = line.find("  ", at);
      if (gap == std::string::npos) break;
      fields.push_back(line.substr(at, gap - at));
      at = line.find_first_not_of(' ', gap);
    }
    if (fields.size() != 3 || at == std::string::npos) continue;  // the title and the summary
    if (header) {
      header = false;  // the column names
      continue;
    }
    rows.push_back({fields[0], fields[1], fields[2], line.substr(at), {}, {}});
  }
  return rows;
}

// The first row whose browser column and manifest column (or address) match;
// an empty `what` matches any.
inline std::optional<CheckRow> checkRow(const std::string& table, const std::string& browser,
                                        const std::string& what = "") {
  for (const auto& r : checkRows(table)) {
    if (r.browser == browser && (what.empty() || r.what == what)) return r;
  }
  return std::nullopt;
}

}  // namespace qf::testing
