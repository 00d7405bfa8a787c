#pragma once

#include <string>
#include <vector>

namespace qf {

// One row of the install check's table, and the problems listed under it.
struct CheckRow {
  std::string browser;
  std::string where;
  std::string what;
  std::string state;
  std::vector<std::string> problems;
};

}  // namespace qf
