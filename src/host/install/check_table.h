#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qf {

// One row of a check's table (the install check's browsers and server, the
// settings check's files and settings): what it is about, where it is or comes
// from, what it holds, the state found, and the problems listed under it, then
// notes, which are no problem (which of two manifests a browser uses, say).
struct CheckRow {
  std::string name;
  std::string where;
  std::string what;
  std::string state;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

// The headings of a check table's columns, in the order of CheckRow's.
struct CheckHeadings {
  std::string_view name, where, what, state;
};

// Appends the rows under their headings: each column as wide as its widest
// cell or heading, two spaces apart, the state last, and each row's problems
// ("    - ") and notes ("    note: ") indented under it.
void appendCheckTable(const CheckHeadings& headings, const std::vector<CheckRow>& rows, std::string& out);

}  // namespace qf
